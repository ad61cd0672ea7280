// Plain whitening: the literal, one-sum-at-a-time form of the adaptive linear predictor.
// It is the yardstick the optimised stage is tested and benchmarked against.
#ifndef QUORVEL_TESTS_REFERENCE_PLAIN_WHITENING_H
#define QUORVEL_TESTS_REFERENCE_PLAIN_WHITENING_H

namespace reference {

class Whitening {
  public:
    Whitening(const float* samples, unsigned int sample_count);
    virtual ~Whitening();

    Whitening(const Whitening&) = delete;
    Whitening& operator=(const Whitening&) = delete;

    void Init();
    void Compute();
    void ComputeBlock(int start, int length);

    float* WhitenedSamples() const { return whitened; }
    unsigned int SampleCount() const { return sample_count; }
    // The smoothed autocorrelation (41 lags) as the last block left it.
    const float* Autocorrelation() const { return autocorrelation; }

  protected:
    const float* samples;
    float* whitened;
    unsigned int sample_count;
    float* autocorrelation;
    float* history;
    float* coefficients;
    int order;
};

}  // namespace reference

#endif
