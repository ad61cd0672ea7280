// Whitening: block-adaptive 40th-order linear prediction; the output is the residual.
// All arithmetic is 32-bit float, each product rounded before it is added, and every
// sum is formed in the order written here: the results are part of the code format.
#include "analysis/whitening.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "analysis/simd.h"

namespace {

constexpr int kOrder = Whitening::kOrder;
constexpr int kBlockLength = Whitening::kBlockLength;
constexpr float kSmoothing = 0.125f;
constexpr float kInitialEnergy = Whitening::kInitialEnergy;
constexpr int kLags = kOrder + 1;

// ---- Autocorrelation ----
// Each lag i is the sum, in increasing k, of x[k] * x[k - i]. The sums of all 41 lags are
// independent, so they run side by side in vector lanes: for every k one vector step
// adds the product to each lag's own running sum, in the same order as one lag at a time.
// Lanes of one vector hold consecutive lags in decreasing order, so the factors
// x[k - lag] of a vector are one plain load. The last vector overlaps the one before it
// (both compute the shared lags alike) so that no lane reads below the block start.

// The terms k < kOrder, where only the lags up to k take part, one at a time.
void AutocorrelationHead(const float* x, int length, float* acc) {
    const int end = length < kOrder ? length : kOrder;
    for (int k = 0; k < end; ++k) {
        for (int i = 0; i <= k; ++i) {
            const float product = x[k] * x[k - i];
            acc[i] = acc[i] + product;
        }
    }
}

// The terms k = kOrder to length - 1, where every lag takes part.
template <typename V>
QUORVEL_KERNEL void AutocorrelationBody(const float* x, int length, float* acc) {
    constexpr int W = sizeof(V) / sizeof(float);
    constexpr int G = (kLags + W - 1) / W;
    // Vector g holds the lags first[g] + W - 1 down to first[g], one per lane.
    int first[G];
    for (int g = 0; g < G; ++g) first[g] = g + 1 < G ? g * W : kLags - W;
    V sum[G];
    for (int g = 0; g < G; ++g) {
        for (int l = 0; l < W; ++l) sum[g][l] = acc[first[g] + W - 1 - l];
    }
    for (int k = kOrder; k < length; ++k) {
        const float xk = x[k];
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            V lagged;
            QUORVEL_LOAD(lagged, x + k - first[g] - (W - 1));
            const V product = xk * lagged;
            sum[g] = sum[g] + product;
        }
    }
    for (int g = 0; g < G; ++g) {
        for (int l = 0; l < W; ++l) acc[first[g] + W - 1 - l] = sum[g][l];
    }
}

// ---- Prediction-error filter ----
// Each output is x[k] minus the products a[j] * x[k - j], subtracted in increasing j.
// Outputs are independent of each other, so U vectors of W consecutive outputs run side
// by side, each lane going through j = 1 to kOrder in order; a tail of fewer outputs
// runs one at a time. src[k - j] must be readable for every j.
template <typename V, int U>
QUORVEL_KERNEL void FilterRange(const float* src, float* dst, int begin, int end, const float* a) {
    constexpr int W = sizeof(V) / sizeof(float);
    int k = begin;
    for (; k + U * W <= end; k += U * W) {
        V v[U];
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) QUORVEL_LOAD(v[u], src + k + u * W);
        for (int j = 1; j <= kOrder; ++j) {
            const float aj = a[j];
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) {
                V lagged;
                QUORVEL_LOAD(lagged, src + k + u * W - j);
                const V product = aj * lagged;
                v[u] = v[u] - product;
            }
        }
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) QUORVEL_STORE(dst + k + u * W, v[u]);
    }
    for (; k < end; ++k) {
        float v = src[k];
        for (int j = 1; j <= kOrder; ++j) {
            const float product = a[j] * src[k - j];
            v = v - product;
        }
        dst[k] = v;
    }
}

// The block's outputs. The first kOrder outputs read lags from before the block, which
// come from the history: laid out as H[0..kOrder-1] followed by the block's first
// samples, the lag j of output k is at position kOrder + k - j in every case, so those
// outputs run through the same kernel over that small buffer.
template <typename V, int U>
QUORVEL_KERNEL void FilterBlock(const float* x, const float* history, int length, const float* a,
                                float* y) {
    const int head = length < kOrder ? length : kOrder;
    float joined[2 * kOrder];
    for (int m = 0; m < kOrder; ++m) joined[m] = history[m];
    for (int m = 0; m < head; ++m) joined[kOrder + m] = x[m];
    FilterRange<V, U>(joined + kOrder, y, 0, head, a);
    FilterRange<V, U>(x, y, head, length, a);
}

void AutocorrelationBaseline(const float* x, int length, float* acc) {
    AutocorrelationBody<simd::f32x4>(x, length, acc);
}
void FilterBaseline(const float* x, const float* history, int length, const float* a, float* y) {
    FilterBlock<simd::f32x4, 4>(x, history, length, a, y);
}
#if QUORVEL_SIMD_X86
QUORVEL_TARGET_AVX2 void AutocorrelationAvx2(const float* x, int length, float* acc) {
    AutocorrelationBody<simd::f32x8>(x, length, acc);
}
QUORVEL_TARGET_AVX2 void FilterAvx2(const float* x, const float* history, int length,
                                    const float* a, float* y) {
    FilterBlock<simd::f32x8, 4>(x, history, length, a, y);
}
#endif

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
    WhitenBlock(samples + start, length, autocorrelation, history, coefficients, whitened + start);

    // 4. Keep the last P + 1 input samples of the block, oldest first. Positions before
    // the start of the input exist only for very short inputs; they hold zero.
    for (int m = 0; m <= order; ++m) {
        const int index = start + length - 1 - order + m;
        history[m] = index >= 0 ? samples[index] : 0.0f;
    }
}

void Whitening::WhitenBlock(const float* x, int length, float* autocorrelation,
                            const float* history, float* coefficients, float* y) {
    const int P = kOrder;
    float* R = autocorrelation;
    const float* H = history;
    float* a = coefficients;
    const bool avx2 = simd::ActiveIsa() == simd::Isa::kAvx2;

    // 1. Exponentially smoothed autocorrelation of the pairs inside this block.
    float acc[kLags];
    for (int i = 0; i <= P; ++i) acc[i] = 0.0f;
    AutocorrelationHead(x, length, acc);
#if QUORVEL_SIMD_X86
    if (avx2) {
        AutocorrelationAvx2(x, length, acc);
    } else {
        AutocorrelationBaseline(x, length, acc);
    }
#else
    AutocorrelationBaseline(x, length, acc);
#endif
    for (int i = 0; i <= P; ++i) {
        const float difference = acc[i] - R[i];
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
        float sum = 0.0f;
        for (int j = 1; j < i; ++j) {
            const float product = a[j] * R[i - j];
            sum = sum + product;
        }
        if (E == 0.0f || !std::isfinite(E)) break;
        const float k = (R[i] - sum) / E;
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

    // 3. Prediction-error filter over the input; for the first P samples of the block
    // the lags that fall before the block start are taken from the history.
#if QUORVEL_SIMD_X86
    if (avx2) {
        FilterAvx2(x, H, length, a, y);
    } else {
        FilterBaseline(x, H, length, a, y);
    }
#else
    (void)avx2;
    FilterBaseline(x, H, length, a, y);
#endif
}
