// Fingerprint: finds the onsets of every subband (adaptiveOnsets, in
// onset_detection.cpp) and hashes the spacing of each onset to the next few onsets of
// its band into codes (Compute, in fingerprint.cpp). OnsetDetector is the detector as a
// state carried from frame to frame, which adaptiveOnsets runs over the whole energy
// matrix and the incremental pipeline over one piece of it at a time.
#ifndef QUORVEL_FINGERPRINT_FINGERPRINT_H
#define QUORVEL_FINGERPRINT_FINGERPRINT_H

#include <cstddef>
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
    // Absolute time of onset frame f, start offset included, rounded to nearest; 0 for a
    // time before the start of the recording, 2^32 - 1 for one past what 32 bits hold.
    unsigned int quantized_time_for_frame_absolute(unsigned int frame);
    // The same for a given start offset in seconds.
    static unsigned int QuantizedTimeAbsolute(unsigned int frame, int offset_seconds);

    // The interval pairs that an onset's 6 codes hash, in code order: the (from, to) onsets
    // of the first and of the second interval, as offsets from the onset within its band.
    // A pair whose last onset the band lacks is hashed as (0, 0).
    static constexpr int kIntervalPairs[6][2][2] = {{{0, 1}, {1, 2}}, {{0, 1}, {1, 3}},
                                                    {{0, 2}, {2, 3}}, {{0, 1}, {1, 4}},
                                                    {{0, 2}, {2, 4}}, {{0, 3}, {3, 4}}};

    // The 20-bit hash of a pair of quantized intervals of a band: the low 16 bits of
    // each interval, little-endian, and the band byte, hashed with MurmurHash2.
    static unsigned int PairHash(unsigned int first, unsigned int second, unsigned int band);

    // The 6 codes of one onset of a band, written to out: t[0] is the onset's frame and
    // t[1] to t[available - 1] the frames of the band's next onsets, as many as there are
    // (at most 4 are read); time is the onset's quantized absolute time. ComputeCodes gives
    // every onset but the band's last two its codes this way.
    static void OnsetCodes(const unsigned int* t, size_t available, unsigned int band,
                           unsigned int time, FPCode* out);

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

// The onset detector of Fingerprint::adaptiveOnsets with its state kept between calls: the
// last envelope frames the derivative reads, and per band the leaky integrator, the
// threshold, its time constant and the counts of the onset rule. Each call runs the next
// envelope frames, so any division of the frames into calls finds the same onsets, and
// the state does not depend on the instruction set that ran a call.
class OnsetDetector {
  public:
    static constexpr unsigned int kBands = 8;
    // Energy frames per envelope frame, and energy frames one envelope frame reads.
    static constexpr int kEnergyFramesPerFrame = 4;
    static constexpr int kEnergyFramesRead = 8;
    // Onsets of a band closer than this (in envelope frames) collapse into the later one.
    static constexpr int kMergeDistance = 128;

    explicit OnsetDetector(int target_spacing);

    // Runs envelope frames NextFrame() to NextFrame() + frames - 1. Row b of the energy,
    // at energy + b * band_stride, begins at energy frame 4 * NextFrame() and holds at least
    // 4 * frames + 4 frames. Onsets go into the rows at onsets + b * row_stride, which hold
    // counts[b] onsets of band b so far, the last of them the band's latest onset: a new
    // onset within kMergeDistance frames of it replaces it, any other is appended (a row
    // gains at most frames / kMergeDistance + 1 onsets). When tau_trace is not null it
    // receives the time constants of the 8 bands after every frame. Returns the number of
    // onsets added, less those replaced.
    int Run(const float* energy, size_t band_stride, int frames, unsigned int* onsets,
            size_t row_stride, unsigned int* counts, std::vector<double>* tau_trace);

    int NextFrame() const { return frame; }

    // The carried state, in plain arrays (band b at index b).
    static constexpr int kHistoryFrames = 6;
    struct State {
        float envelope[kHistoryFrames][kBands];  // frames NextFrame() - 6 to NextFrame() - 1
        double filtered[kBands];
        double threshold[kBands];
        double tau[kBands];
        long long above[kBands];  // all ones where the band was above its threshold
        long long since_onset[kBands];
    };

  private:
    int target_spacing;
    int frame;
    float window[kEnergyFramesRead];
    State state;
    // exp(-1 / tau) for tau = 0, 1, 2, ... (entry 0 unused), grown as the time constants
    // reach new values, up to a bound.
    std::vector<double> decay_factors;
};

#endif
