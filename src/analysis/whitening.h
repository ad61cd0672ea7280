// Whitening: flattens the spectral envelope by adaptive linear prediction. A 40th-order
// predictor, re-estimated every 10000 samples from a smoothed autocorrelation, is
// subtracted from each sample; the residual is the output, one float per input sample.
#ifndef QUORVEL_ANALYSIS_WHITENING_H
#define QUORVEL_ANALYSIS_WHITENING_H

#include "input/audio_stream_input.h"

class Whitening {
  public:
    explicit Whitening(AudioStreamInput* input);
    Whitening(const float* samples, unsigned int sample_count);
    virtual ~Whitening();

    Whitening(const Whitening&) = delete;
    Whitening& operator=(const Whitening&) = delete;

    // The whitening's constants; the incremental pipeline blocks its input by them too.
    static constexpr int kOrder = 40;
    static constexpr int kBlockLength = 10000;
    // The smoothed autocorrelation before the first block: kInitialEnergy at lag 0.
    static constexpr float kInitialEnergy = 0.001f;

    void Init();
    void Compute();
    void ComputeBlock(int start, int length);

    // Steps 1 to 3 of one block, the arithmetic shared by Compute and the incremental
    // pipeline: adds the block's lags x[0..length) into the smoothed autocorrelation
    // (kOrder + 1 values), solves the predictor into coefficients (kOrder + 1 values) and
    // writes the block's length residuals to y. history holds the kOrder + 1 inputs before
    // the block, oldest first; the caller keeps it up to date (step 4).
    static void WhitenBlock(const float* x, int length, float* autocorrelation,
                            const float* history, float* coefficients, float* y);

    float* WhitenedSamples() const { return whitened; }
    unsigned int SampleCount() const { return sample_count; }

  protected:
    const float* samples;
    float* whitened;
    unsigned int sample_count;
    float* autocorrelation;
    float* history;
    float* coefficients;
    int order;
};

#endif
