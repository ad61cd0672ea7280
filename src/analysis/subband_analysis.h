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
    static constexpr unsigned int kModulationColumns = 16;

    // The modulation matrices as plain arrays, the form the energy kernels read.
    struct Modulation {
        float cos_table[kBands][kModulationColumns];
        float sin_table[kBands][kModulationColumns];
    };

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
    // The values of CosineModulation and SineModulation, copied into tables.
    void ModulationTables(Modulation& tables) const;

    // The energy kernel shared by Compute and the incremental pipeline: the energies of
    // frames 0 to frames - 1, frame f windowing x[kHop * f] to x[kHop * f + kWindowLength - 1],
    // band b of frame f written to energy[b * band_stride + f]. Each frame's energies depend
    // on its own samples only, so any split of a signal into runs of frames gives the same
    // bits.
    static void FrameEnergies(const float* x, size_t frames, const Modulation& tables,
                              float* energy, size_t band_stride);

  protected:
    const float* samples;
    unsigned int sample_count;
    unsigned int frame_count;
    matrix_f sine_modulation;
    matrix_f cosine_modulation;
    matrix_f energy;
};

#endif
