// Onset detection: an 8-tap smoothed, 4x downsampled envelope of every band's energy,
// a 7-tap antisymmetric derivative with a leaky integrator, and a per-band threshold
// whose decay adapts so that each band yields about one onset per target spacing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "analysis/simd.h"
#include "fingerprint/fingerprint.h"

namespace {

constexpr unsigned int kBands = OnsetDetector::kBands;
constexpr int kWindowLength = OnsetDetector::kEnergyFramesRead;
constexpr int kEnergyFramesPerFrame = OnsetDetector::kEnergyFramesPerFrame;

// Taps of the derivative: c[t] weighs env[i - t] - env[i - 6 + t].
constexpr double kFilterTaps[3] = {0.1883, 0.423, 0.3392};
// Frames 0 to 5 lack the 6 earlier frames the derivative needs; their output is 0.
constexpr int kFirstFilteredFrame = 6;
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;
constexpr int kMergeDistance = OnsetDetector::kMergeDistance;
constexpr double kMinTau = 1.0;

// exp(-1.0 / tau) for the whole-numbered time constants tau = 1, 2, ..., computed with
// the same maths-library exp of the same argument, so every factor has exactly the bits
// a direct call gives. tau moves by one per frame, so the entries used are one range from
// 1 up; each is computed once, when the largest tau first reaches it, instead of once per
// band and frame. The table stops at kDecayTableSize entries (128 KiB), so that its size
// does not follow the length of the signal: a time constant beyond it, which only bands
// that keep finding onsets for minutes on end reach, has its factor computed directly.
constexpr size_t kDecayTableSize = 16384;

// Makes sure the entries up to tau (a whole number, 1 or more) exist, as far as the
// table reaches; returns the table, valid until the next call.
const double* CoverDecay(std::vector<double>& factors, double tau) {
    size_t index = static_cast<size_t>(tau);
    if (index >= kDecayTableSize) index = kDecayTableSize - 1;
    if (index >= factors.size()) {
        if (factors.empty()) factors.push_back(0.0);  // there is no tau of 0
        if (index >= factors.capacity()) {
            factors.reserve(std::min(kDecayTableSize, std::max(index + 1, 2 * factors.capacity())));
        }
        for (size_t t = factors.size(); t <= index; ++t) {
            factors.push_back(std::exp(-1.0 / static_cast<double>(t)));
        }
    }
    return factors.data();
}

// Envelope frames made at once; their energy columns are first turned frame-major.
constexpr int kEnvelopeChunk = 64;
// Frames before the current one that the derivative reads.
constexpr int kHistoryFrames = OnsetDetector::kHistoryFrames;

// Lane-wise square roots of 8 floats in place. IEEE square roots are correctly rounded,
// so the vector instructions give exactly the bits of sqrtf.
struct SqrtBaseline {
    static inline void Apply(float* p) {
#if QUORVEL_SIMD_X86
        _mm_storeu_ps(p, _mm_sqrt_ps(_mm_loadu_ps(p)));
        _mm_storeu_ps(p + 4, _mm_sqrt_ps(_mm_loadu_ps(p + 4)));
#else
        for (int l = 0; l < 8; ++l) p[l] = sqrtf(p[l]);
#endif
    }
};
#if QUORVEL_SIMD_X86
struct SqrtAvx2 {
    QUORVEL_TARGET_AVX2 static inline void Apply(float* p) {
        _mm256_storeu_ps(p, _mm256_sqrt_ps(_mm256_loadu_ps(p)));
    }
};
#endif

// out[c][b] = energy[b * cols + first + c] for c < count: the 8 band rows of count
// energy columns made column-major, 8 columns at a time with an 8 x 8 transpose in
// registers. Only moves values.
QUORVEL_KERNEL void TransposeColumns(const float* energy, size_t cols, size_t first,
                                     unsigned int count, float (*out)[kBands]) {
    unsigned int c = 0;
    for (; c + 8 <= count; c += 8) {
        simd::f32x8 r[8];
        for (unsigned int b = 0; b < kBands; ++b) QUORVEL_LOAD(r[b], energy + b * cols + first + c);
        simd::f32x8 t[8], q[8];
        for (unsigned int b = 0; b < kBands; b += 2) {
            t[b] = __builtin_shufflevector(r[b], r[b + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[b + 1] = __builtin_shufflevector(r[b], r[b + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (unsigned int h = 0; h < kBands; h += 4) {
            q[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            q[h + 1] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            q[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            q[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
        for (unsigned int m = 0; m < 4; ++m) {
            const simd::f32x8 low =
                __builtin_shufflevector(q[m], q[m + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            const simd::f32x8 high =
                __builtin_shufflevector(q[m], q[m + 4], 4, 5, 6, 7, 12, 13, 14, 15);
            QUORVEL_STORE(out[c + m], low);
            QUORVEL_STORE(out[c + m + 4], high);
        }
    }
    for (; c < count; ++c) {
        for (unsigned int b = 0; b < kBands; ++b) out[c][b] = energy[b * cols + first + c];
    }
}

// Envelope frames first to first + count - 1 of all 8 bands, one band per lane: each
// lane adds its 8 window products from 0 in order and takes the square root, as
// EnvelopeFrame does for one band.
template <typename Sqrt>
QUORVEL_KERNEL void EnvelopeChunk(const float* energy, size_t cols, int first, int count,
                                  const float* window, float (*out)[kBands]) {
    float columns[kEnvelopeChunk * kEnergyFramesPerFrame + kEnergyFramesPerFrame][kBands];
    TransposeColumns(
        energy, cols, static_cast<size_t>(first) * kEnergyFramesPerFrame,
        static_cast<unsigned int>(count * kEnergyFramesPerFrame + kEnergyFramesPerFrame), columns);
    for (int j = 0; j < count; ++j) {
        simd::f32x8 sum = {};
        for (int k = 0; k < kWindowLength; ++k) {
            simd::f32x8 column;
            QUORVEL_LOAD(column, columns[kEnergyFramesPerFrame * j + k]);
            const simd::f32x8 product = column * window[k];
            sum = sum + product;
        }
        QUORVEL_STORE(out[j], sum);
        Sqrt::Apply(out[j]);
    }
}

typedef double f64x2 __attribute__((vector_size(16)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef long long i64x2 __attribute__((vector_size(16)));
typedef long long i64x4 __attribute__((vector_size(32)));
typedef float f32x2 __attribute__((vector_size(8)));
typedef int i32x2 __attribute__((vector_size(8)));
typedef int i32x4 __attribute__((vector_size(16)));

// What one run of the detector reads and writes besides its state.
struct DetectorIo {
    const float* energy;  // from energy frame 4 * first_frame on
    size_t stride;
    int first_frame;
    int frames;
    int target_spacing;
    const float* window;
    unsigned int* onsets;  // 8 rows of row_stride cells
    size_t row_stride;
    unsigned int* counts;
    std::vector<double>* tau_trace;
    OnsetDetector::State* state;
    std::vector<double>* decay_factors;
};

// The detector with the 8 bands side by side in vector lanes (D holds L doubles; I, F
// and W the matching 64-bit integers, floats and 32-bit integers), each lane doing exactly the
// scalar steps of its band in the same order: the same float differences widened to double, the
// same products and sums, and the same comparisons. Where a band takes a branch in scalar code
// (above or not), both results are formed and the lane keeps the one its comparison selects, which
// is the value the branch would compute. Onsets are rare and are recorded lane by lane. The state
// is loaded into the lanes at the start of a run and stored back at its end.
template <typename D, typename I, typename F, typename W, typename Sqrt>
QUORVEL_KERNEL int DetectKernel(const DetectorIo& io) {
    static_assert(sizeof(D) == 2 * sizeof(F) && (sizeof(D) == 16 || sizeof(D) == 32), "lanes");
    constexpr unsigned int L = sizeof(D) / sizeof(double);
    constexpr unsigned int NV = kBands / L;
    OnsetDetector::State& st = *io.state;

    // env[kHistoryFrames + i - base] holds frame first_frame + i of every band for the
    // frames of the current chunk (from base on) and the kHistoryFrames before it.
    float env[kHistoryFrames + kEnvelopeChunk][kBands];
    std::memcpy(env, st.envelope, sizeof st.envelope);
    int base = 0;
    EnvelopeChunk<Sqrt>(io.energy, io.stride, 0, std::min(kEnvelopeChunk, io.frames), io.window,
                        env + kHistoryFrames);

    D filtered[NV], threshold[NV], tau[NV];
    I above[NV], since_onset[NV];
    for (unsigned int v = 0; v < NV; ++v) {
        for (unsigned int l = 0; l < L; ++l) {
            const unsigned int b = v * L + l;
            filtered[v][l] = st.filtered[b];
            // The threshold starts at the band's first envelope value.
            threshold[v][l] =
                io.first_frame == 0 ? static_cast<double>(env[kHistoryFrames][b]) : st.threshold[b];
            tau[v][l] = st.tau[b];
            above[v][l] = st.above[b];
            since_onset[v][l] = st.since_onset[b];
        }
    }
    std::vector<double>& decay = *io.decay_factors;
    const double* factors = decay.data();
    double table_size = static_cast<double>(decay.size());
    // Whether a time constant lies beyond the table.
    bool beyond = false;
    for (unsigned int b = 0; b < kBands; ++b) beyond = beyond || st.tau[b] >= table_size;
    const I target = I{} + static_cast<long long>(io.target_spacing);
    I onset[NV];

    int total = 0;
    for (int i = 0; i < io.frames; ++i) {
        if (i == base + kEnvelopeChunk) {
            std::memcpy(env, env + kEnvelopeChunk, sizeof(env[0]) * kHistoryFrames);
            base = i;
            EnvelopeChunk<Sqrt>(io.energy, io.stride, i, std::min(kEnvelopeChunk, io.frames - i),
                                io.window, env + kHistoryFrames);
        }
        const int frame = io.first_frame + i;
        const int now_index = kHistoryFrames + i - base;
        for (unsigned int v = 0; v < NV; ++v) {
            D x = D{} + 0.0;
            if (frame >= kFirstFilteredFrame) {
                for (int t = 0; t < 3; ++t) {
                    F now, before;
                    QUORVEL_LOAD(now, &env[now_index - t][v * L]);
                    QUORVEL_LOAD(before, &env[now_index - 6 + t][v * L]);
                    const F difference = now - before;
                    const D d = __builtin_convertvector(difference, D);
                    const D term = d * kFilterTaps[t];
                    x = x + term;
                }
            }
            const D leaked = filtered[v] * kLeak;
            filtered[v] = x + leaked;

            // A comparison with NaN is false: such a lane is not above.
            const I is_above = filtered[v] > threshold[v];
            const W index = __builtin_convertvector(tau[v], W);
            D factor;
            if (!beyond) {
                if constexpr (L == 4) {
                    factor = D{factors[index[0]], factors[index[1]], factors[index[2]],
                               factors[index[3]]};
                } else {
                    factor = D{factors[index[0]], factors[index[1]]};
                }
            } else {
                for (unsigned int l = 0; l < L; ++l) {
                    factor[l] =
                        tau[v][l] < table_size ? factors[index[l]] : std::exp(-1.0 / tau[v][l]);
                }
            }
            const D raised = filtered[v] * kOvershoot;
            const D decayed = threshold[v] * factor;
            threshold[v] = is_above ? raised : decayed;

            // An onset where the band was above in the previous frame and is not now;
            // it restarts the band's count of frames since its last onset.
            onset[v] = above[v] & ~is_above;
            const I since = (onset[v] != 0 ? I{} : since_onset[v]) + 1;
            since_onset[v] = since;
            const D shorter = tau[v] - 1.0;
            const D floored = shorter < kMinTau ? D{} + kMinTau : shorter;
            const D longer = tau[v] + 1.0;
            tau[v] = since > target ? floored : longer;
            above[v] = is_above;
        }

        // Onsets are rare: record them band by band when there are any.
        I any = onset[0];
        for (unsigned int v = 1; v < NV; ++v) any = any | onset[v];
        long long any_lane = 0;
        for (unsigned int l = 0; l < L; ++l) any_lane |= any[l];
        if (any_lane != 0) {
            for (unsigned int b = 0; b < kBands; ++b) {
                if (onset[b / L][b % L] == 0) continue;
                unsigned int* row = io.onsets + b * io.row_stride;
                if (io.counts[b] > 0 &&
                    static_cast<int>(row[io.counts[b] - 1]) > frame - kMergeDistance) {
                    --io.counts[b];
                    --total;
                }
                row[io.counts[b]] = static_cast<unsigned int>(frame);
                ++io.counts[b];
                ++total;
            }
        }

        // The time constants of the next frame must have their factors in the table.
        D largest = tau[0];
        for (unsigned int v = 1; v < NV; ++v) largest = tau[v] > largest ? tau[v] : largest;
        double bound = largest[0];
        for (unsigned int l = 1; l < L; ++l) bound = largest[l] > bound ? largest[l] : bound;
        if (bound >= table_size) {
            factors = CoverDecay(decay, bound);
            table_size = static_cast<double>(decay.size());
        }
        beyond = bound >= table_size;
        if (io.tau_trace) {
            for (unsigned int v = 0; v < NV; ++v) {
                for (unsigned int l = 0; l < L; ++l) io.tau_trace->push_back(tau[v][l]);
            }
        }
    }

    for (unsigned int v = 0; v < NV; ++v) {
        for (unsigned int l = 0; l < L; ++l) {
            const unsigned int b = v * L + l;
            st.filtered[b] = filtered[v][l];
            st.threshold[b] = threshold[v][l];
            st.tau[b] = tau[v][l];
            st.above[b] = above[v][l];
            st.since_onset[b] = since_onset[v][l];
        }
    }
    // The frames the derivative reads next time: the last kHistoryFrames of this run.
    std::memcpy(st.envelope, env + (io.frames - base), sizeof st.envelope);
    return total;
}

int DetectBaseline(const DetectorIo& io) {
    return DetectKernel<f64x2, i64x2, f32x2, i32x2, SqrtBaseline>(io);
}
#if QUORVEL_SIMD_X86
QUORVEL_TARGET_AVX2 int DetectAvx2(const DetectorIo& io) {
    return DetectKernel<f64x4, i64x4, simd::f32x4, i32x4, SqrtAvx2>(io);
}
#endif

}  // namespace

float Fingerprint::EnvelopeWindow(int k) {
    // A raised cosine of period 7 sampled at 0..7 (0.8975979010256552 is 2 pi / 7),
    // computed in double and stored as float.
    return static_cast<float>(0.5 - 0.5 * std::cos(k * 0.8975979010256552));
}

OnsetDetector::OnsetDetector(int target_spacing)
    : target_spacing(target_spacing), frame(0), window(), state(), decay_factors() {
    for (int k = 0; k < kWindowLength; ++k) window[k] = Fingerprint::EnvelopeWindow(k);
    for (unsigned int b = 0; b < kBands; ++b) {
        for (int f = 0; f < kHistoryFrames; ++f) state.envelope[f][b] = 0.0f;
        state.filtered[b] = 0.0;
        state.threshold[b] = 0.0;  // set from the first envelope frame
        state.tau[b] = 1.0;
        state.above[b] = 0;
        state.since_onset[b] = 0;
    }
    CoverDecay(decay_factors, 1.0);
}

int OnsetDetector::Run(const float* energy, size_t band_stride, int frames, unsigned int* onsets,
                       size_t row_stride, unsigned int* counts, std::vector<double>* tau_trace) {
    if (frames <= 0) return 0;
    DetectorIo io;
    io.energy = energy;
    io.stride = band_stride;
    io.first_frame = frame;
    io.frames = frames;
    io.target_spacing = target_spacing;
    io.window = window;
    io.onsets = onsets;
    io.row_stride = row_stride;
    io.counts = counts;
    io.tau_trace = tau_trace;
    io.state = &state;
    io.decay_factors = &decay_factors;
    int total;
#if QUORVEL_SIMD_X86
    if (simd::ActiveIsa() == simd::Isa::kAvx2) {
        total = DetectAvx2(io);
    } else {
        total = DetectBaseline(io);
    }
#else
    total = DetectBaseline(io);
#endif
    frame += frames;
    return total;
}

int Fingerprint::adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts) {
    return DetectOnsets(target_spacing, onsets, onset_counts, nullptr);
}

int Fingerprint::DetectOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts,
                              std::vector<double>* tau_trace) const {
    // Read in place: the detector only reads the matrix, so it needs no copy of it.
    const matrix_f& energy = subband_analysis->EnergyMatrixRef();
    const unsigned int cols = static_cast<unsigned int>(energy.size2());

    // One envelope frame per 4 energy frames, each reading 8 of them; the quotient is
    // formed in float, which equals integer division for any realistic length.
    const int nfr = static_cast<int>(std::floor(static_cast<float>(cols) / 4)) - 1;

    // Owned here until handed to the caller, so that a failed allocation below
    // releases it.
    std::unique_ptr<unsigned int[]> counts(new unsigned int[kBands]());
    if (tau_trace) tau_trace->clear();

    if (nfr <= 0) {
        onsets.resize(kBands, 0, false);
        onset_counts = counts.release();
        return 0;
    }

    onsets.resize(kBands, static_cast<size_t>(nfr), false);
    if (tau_trace) tau_trace->reserve(static_cast<size_t>(nfr) * kBands);

    // The envelope is made frame by frame as the detector reaches it, so it is never
    // stored whole.
    OnsetDetector detector(target_spacing);
    const int total = detector.Run(&energy.data()[0], cols, nfr, &onsets.data()[0],
                                   static_cast<size_t>(nfr), counts.get(), tau_trace);
    onset_counts = counts.release();
    return total;
}
