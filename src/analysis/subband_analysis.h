// Subband filter bank: splits the signal into 8 bands of 11025/16 Hz and measures the
// energy of each band in frames of 128 samples advanced by 8, giving an 8 x F matrix.
#ifndef QUORVEL_ANALYSIS_SUBBAND_ANALYSIS_H
#define QUORVEL_ANALYSIS_SUBBAND_ANALYSIS_H

#include "analysis/matrix.h"
#include "input/audio_stream_input.h"

// The 128-tap prototype window of the filter bank.
extern const float subband_window[128];

class SubbandAnalysis {
  public:
    static constexpr unsigned int kBands = 8;
    static constexpr unsigned int kWindowLength = 128;
    static constexpr unsigned int kHop = 8;

    explicit SubbandAnalysis(AudioStreamInput* input);
    SubbandAnalysis(const float* samples, unsigned int sample_count);
    virtual ~SubbandAnalysis();

    void Init();
    void Compute();

    // A copy of the energy matrix: row = band (0 the lowest), column = frame.
    matrix_f EnergyMatrix() const { return energy; }
    // The energy matrix itself, for a reader in the pipeline that needs no copy of it.
    const matrix_f& EnergyMatrixRef() const { return energy; }
    unsigned int FrameCount() const { return frame_count; }
    const matrix_f& CosineModulation() const { return cosine_modulation; }
    const matrix_f& SineModulation() const { return sine_modulation; }

  protected:
    const float* samples;
    unsigned int sample_count;
    unsigned int frame_count;
    matrix_f sine_modulation;
    matrix_f cosine_modulation;
    matrix_f energy;
};

#endif
