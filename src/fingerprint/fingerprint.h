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
    Fingerprint(SubbandAnalysis* p_subband_analysis, int offset);

    void Compute();

    // Onset frames (one per 32 samples) of each of the 8 bands: row b of onsets holds
    // onset_counts[b] increasing frame numbers. onset_counts is allocated with new[]
    // and owned by the caller. Returns the total number of onsets.
    int adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts);

    // Interval of d onset frames in units of about 23 ms, rounded down.
    unsigned int quantized_time_for_frame_delta(unsigned int frame_delta);
    // Absolute time of onset frame f, start offset included, rounded to nearest.
    unsigned int quantized_time_for_frame_absolute(unsigned int frame);

    const std::vector<FPCode>& Codes() const { return codes; }

protected:
    SubbandAnalysis* subband_analysis;
    int offset_seconds;
    std::vector<FPCode> codes;
};

#endif
