// Plain whitening: block-adaptive 40th-order linear prediction, every sum formed one
// term at a time in the order of its index.
#include "reference/plain_whitening.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace reference {

namespace {

constexpr int kOrder = 40;
constexpr int kBlockLength = 10000;
constexpr float kSmoothing = 0.125f;
// A positive start value keeps the prediction error above zero in a silent first block, where R[0]
// becomes 0.000875 rather than 0.
constexpr float kInitialEnergy = 0.001f;

}  // namespace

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
    // A zero-byte malloc may return null, so a null whitened buffer counts as failure only when
    // there are samples.
    if (autocorrelation == nullptr || history == nullptr || coefficients == nullptr ||
        (whitened == nullptr && sample_count > 0)) {
        // Init runs inside the constructor, and a constructor that throws never reaches the
        // destructor, so the buffers must be released here.
        free(autocorrelation);
        free(history);
        free(coefficients);
        free(whitened);
        autocorrelation = history = coefficients = whitened = nullptr;
        throw std::bad_alloc();
    }

    autocorrelation[0] = kInitialEnergy;
    for (int i = 1; i <= order; ++i) autocorrelation[i] = 0.0f;
    for (int i = 0; i <= order; ++i) history[i] = 0.0f;
}

void Whitening::Compute() {
    const int n = static_cast<int>(sample_count);
    for (int start = 0; start < n; start += kBlockLength) {
        // The last block stops one sample short: 25000 samples give lengths 10000, 10000 and 4999.
        // With 10001 samples the second block has length 0, which still decays the
        // autocorrelation.
        const int length = (start + kBlockLength < n) ? kBlockLength : n - 1 - start;
        ComputeBlock(start, length);
    }
    // The blocks never write the last output, and malloc left it uninitialised.
    if (sample_count >= 1) whitened[sample_count - 1] = 0.0f;
}

// Blocks must be run in rising order of start, since the autocorrelation and history carry over
// from one to the next; the coefficients are rebuilt each time.
void Whitening::ComputeBlock(int start, int length) {
    const int P = order;
    const float* x = samples + start;
    float* R = autocorrelation;
    float* H = history;
    float* a = coefficients;

    // 1. Smoothed autocorrelation, one lag after the other.
    for (int i = 0; i <= P; ++i) {
        float acc = 0.0f;
        // Starting at k = i keeps both factors inside the block, so lags of length or more sum to
        // zero.
        for (int k = i; k < length; ++k) {
            const float product = x[k] * x[k - i];
            acc = acc + product;
        }
        const float difference = acc - R[i];
        const float step = difference * kSmoothing;
        // Moves an eighth of the way to the new value: from 0.001, a block sum of 8 gives about
        // 1.000875.
        R[i] = R[i] + step;
    }

    // 2. Levinson-Durbin recursion, stopping when the prediction error has vanished.
    for (int i = 0; i <= P; ++i) a[i] = 0.0f;
    float E = R[0];
    for (int i = 1; i <= P; ++i) {
        float acc = 0.0f;
        for (int j = 1; j < i; ++j) {
            const float product = a[j] * R[i - j];
            acc = acc + product;
        }
        // Stopping here avoids dividing by zero or spreading NaN; the coefficients already found
        // remain as a lower-order predictor and the rest stay zero.
        if (E == 0.0f || !std::isfinite(E)) break;
        const float k = (R[i] - acc) / E;
        a[i] = k;
        // Updates the coefficients in place, in mirrored pairs, so both old values are read before
        // either is written. For i = 4 the pairs are 1 with 3, and 2 with itself, where both
        // writes give the same result.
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

    // 3. Prediction-error filter, one output after the other.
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
    // From k = P on, the oldest input needed is x[k - P], which lies inside the block. Inputs are
    // read from samples and not from the output, so earlier results never feed back.
    for (int k = head; k < length; ++k) {
        float v = x[k];
        for (int j = 1; j <= P; ++j) {
            const float product = a[j] * x[k - j];
            v = v - product;
        }
        y[k] = v;
    }

    // 4. History: the last P + 1 input samples of the block.
    for (int m = 0; m <= P; ++m) {
        const int index = start + length - 1 - P + m;
        // The index is negative only while fewer than 41 samples have been covered since the start
        // of the signal; zeros stand in for them.
        H[m] = index >= 0 ? samples[index] : 0.0f;
    }
}

}  // namespace reference
