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

    void Init();
    void Compute();
    void ComputeBlock(int start, int length);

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
