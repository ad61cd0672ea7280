// Fingerprint: finds the onsets of every subband (adaptiveOnsets, in
// onset_detection.cpp) and hashes the spacing of each onset to the next few onsets of
// its band into codes (Compute, in fingerprint.cpp).
#ifndef QUORVEL_FINGERPRINT_FINGERPRINT_H
#define QUORVEL_FINGERPRINT_FINGERPRINT_H

#include <vector>

#include "analysis/matrix.h"
#include "analysis/subband_analysis.h"
#include "fingerprint/fp_code.h"

class Fingerprint {
  public:
    // Target spacing of the onsets Compute finds, in onset frames (about one onset per
    // second per band).
    static constexpr int kTargetSpacing = 345;

    Fingerprint(SubbandAnalysis* p_subband_analysis, int offset);

    // Finds the onsets with a target spacing of 345 frames (about one per second per
    // band) and replaces the codes with the codes of those onsets.
    void Compute();

    // Onset frames (one per 32 samples) of each of the 8 bands: row b of onsets holds
    // onset_counts[b] increasing frame numbers. onset_counts is allocated with new[]
    // and owned by the caller. Returns the total number of onsets.
    int adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts);

    // Replaces the codes with the codes of the given onsets: 6 codes for every onset of a
    // band except its last two. Row b of onsets (at least 8 rows) holds onset_counts[b]
    // increasing frame numbers, at most onsets.size2() of them.
    void ComputeCodes(const matrix_u& onsets, const unsigned int* onset_counts);

    // Interval of d onset frames in units of about 23 ms, rounded down.
    unsigned int quantized_time_for_frame_delta(unsigned int frame_delta);
    // Absolute time of onset frame f, start offset included, rounded to nearest.
    unsigned int quantized_time_for_frame_absolute(unsigned int frame);

    // The interval pairs that an onset's 6 codes hash, in code order: the (from, to) onsets
    // of the first and of the second interval, as offsets from the onset within its band.
    // A pair whose last onset the band lacks is hashed as (0, 0).
    static constexpr int kIntervalPairs[6][2][2] = {{{0, 1}, {1, 2}}, {{0, 1}, {1, 3}},
                                                    {{0, 2}, {2, 3}}, {{0, 1}, {1, 4}},
                                                    {{0, 2}, {2, 4}}, {{0, 3}, {3, 4}}};

    // The 20-bit hash of a pair of quantized intervals of a band: the low 16 bits of
    // each interval, little-endian, and the band byte, hashed with MurmurHash2.
    static unsigned int PairHash(unsigned int first, unsigned int second, unsigned int band);

    const std::vector<FPCode>& Codes() const { return codes; }

    // Tap k (0 to 7) of the window that smooths 8 energy frames into one envelope frame.
    static float EnvelopeWindow(int k);

  protected:
    // The onset detector behind adaptiveOnsets. When tau_trace is not null it receives
    // the threshold time constant of every band after every envelope frame (8 values
    // per frame, band 0 first), so that its adaptation can be observed.
    int DetectOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts,
                     std::vector<double>* tau_trace) const;

    SubbandAnalysis* subband_analysis;
    int offset_seconds;
    std::vector<FPCode> codes;
};

#endif
