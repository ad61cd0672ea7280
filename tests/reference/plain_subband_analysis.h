// Plain subband filter bank: each frame windowed, folded and projected one band and one
// term at a time. The yardstick for the optimised filter bank.
#ifndef QUORVEL_TESTS_REFERENCE_PLAIN_SUBBAND_ANALYSIS_H
#define QUORVEL_TESTS_REFERENCE_PLAIN_SUBBAND_ANALYSIS_H

#include "analysis/matrix.h"

namespace reference {

class SubbandAnalysis {
  public:
    SubbandAnalysis(const float* samples, unsigned int sample_count);
    virtual ~SubbandAnalysis();

    void Init();
    void Compute();

    const matrix_f& Energy() const { return energy; }
    matrix_f EnergyMatrix() const { return energy; }
    unsigned int FrameCount() const { return frame_count; }

  protected:
    const float* samples;
    unsigned int sample_count;
    unsigned int frame_count;
    matrix_f sine_modulation;
    matrix_f cosine_modulation;
    matrix_f energy;
};

}  // namespace reference

#endif
