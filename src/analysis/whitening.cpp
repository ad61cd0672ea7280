// Whitening: block-adaptive 40th-order linear prediction; the output is the residual.
// All arithmetic is 32-bit float, each product rounded before it is added, and every
// sum is formed in the order written here: the results are part of the code format.
#include "analysis/whitening.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace {

constexpr int kOrder = 40;
constexpr int kBlockLength = 10000;
constexpr float kSmoothing = 0.125f;
constexpr float kInitialEnergy = 0.001f;

}  // namespace

Whitening::Whitening(AudioStreamInput* input)
    : samples(input->Samples()),
      whitened(nullptr),
      sample_count(input->SampleCount()),
      autocorrelation(nullptr),
      history(nullptr),
      coefficients(nullptr),
      order(kOrder) {
    Init();
}

Whitening::Whitening(const float* samples, unsigned int sample_count)
    : samples(samples),
      whitened(nullptr),
      sample_count(sample_count),
      autocorrelation(nullptr),
      history(nullptr),
      coefficients(nullptr),
      order(kOrder) {
    Init();
}

Whitening::~Whitening() {
    free(autocorrelation);
    free(history);
    free(coefficients);
    free(whitened);
}

void Whitening::Init() {
    order = kOrder;
    const size_t lags = static_cast<size_t>(order) + 1;
    autocorrelation = static_cast<float*>(malloc(lags * sizeof(float)));
    history = static_cast<float*>(malloc(lags * sizeof(float)));
    coefficients = static_cast<float*>(malloc(lags * sizeof(float)));
    whitened = static_cast<float*>(malloc(static_cast<size_t>(sample_count) * sizeof(float)));
    if (autocorrelation == nullptr || history == nullptr || coefficients == nullptr ||
        (whitened == nullptr && sample_count > 0)) {
        // The destructor does not run for a constructor that throws.
        free(autocorrelation);
        free(history);
        free(coefficients);
        free(whitened);
        autocorrelation = history = coefficients = whitened = nullptr;
        throw std::bad_alloc();
    }

    autocorrelation[0] = kInitialEnergy;
    for (int i = 1; i <= order; ++i) autocorrelation[i] = 0.0f;
    // The first block sees silence before the start of the input.
    for (int i = 0; i <= order; ++i) history[i] = 0.0f;
}

void Whitening::Compute() {
    const int n = static_cast<int>(sample_count);
    for (int start = 0; start < n; start += kBlockLength) {
        // The last block stops one sample short of the end of the input.
        const int length = (start + kBlockLength < n) ? kBlockLength : n - 1 - start;
        ComputeBlock(start, length);
    }
    // The final sample is never filtered; give it a defined value.
    if (sample_count >= 1) whitened[sample_count - 1] = 0.0f;
}

void Whitening::ComputeBlock(int start, int length) {
    const int P = order;
    const float* x = samples + start;
    float* R = autocorrelation;
    float* H = history;
    float* a = coefficients;

    // 1. Exponentially smoothed autocorrelation of the pairs inside this block.
    for (int i = 0; i <= P; ++i) {
        float acc = 0.0f;
        for (int k = i; k < length; ++k) {
            const float product = x[k] * x[k - i];
            acc = acc + product;
        }
        const float difference = acc - R[i];
        const float step = difference * kSmoothing;
        R[i] = R[i] + step;
    }

    // 2. Levinson-Durbin recursion. After a very long stretch of digital silence the
    // prediction error can underflow to zero; the recursion then ends and the remaining
    // coefficients stay zero, so the predictor is the one found so far (a zero predictor
    // if E was zero from the start) instead of NaN.
    for (int i = 0; i <= P; ++i) a[i] = 0.0f;
    float E = R[0];
    for (int i = 1; i <= P; ++i) {
        float acc = 0.0f;
        for (int j = 1; j < i; ++j) {
            const float product = a[j] * R[i - j];
            acc = acc + product;
        }
        if (E == 0.0f || !std::isfinite(E)) break;
        const float k = (R[i] - acc) / E;
        a[i] = k;
        for (int j = 1; j <= i / 2; ++j) {
            const float p = a[j];
            const float q = a[i - j];
            const float kq = k * q;
            a[j] = p - kq;
            const float kp = k * p;
            a[i - j] = q - kp;
        }
        const float kk = k * k;
        const float gain = 1.0f - kk;
        E = E * gain;
    }

    // 3. Prediction-error filter over the input. For the first P samples of the block
    // the lags that fall before the block start are taken from the history.
    float* y = whitened + start;
    const int head = length < P ? length : P;
    for (int k = 0; k < head; ++k) {
        float v = x[k];
        for (int j = 1; j <= P; ++j) {
            const float h = (k >= j) ? x[k - j] : H[k + P - j];
            const float product = a[j] * h;
            v = v - product;
        }
        y[k] = v;
    }
    for (int k = head; k < length; ++k) {
        float v = x[k];
        for (int j = 1; j <= P; ++j) {
            const float product = a[j] * x[k - j];
            v = v - product;
        }
        y[k] = v;
    }

    // 4. Keep the last P + 1 input samples of the block, oldest first. Positions before
    // the start of the input exist only for very short inputs; they hold zero.
    for (int m = 0; m <= P; ++m) {
        const int index = start + length - 1 - P + m;
        H[m] = index >= 0 ? samples[index] : 0.0f;
    }
}
