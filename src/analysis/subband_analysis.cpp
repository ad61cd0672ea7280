// Subband filter bank: 128-tap windowed frames every 8 samples, folded to 16 values and
// projected onto 8 complex exponentials; the squared magnitudes form the energy matrix.
#include "analysis/subband_analysis.h"

#include <cmath>
#include <cstdint>

#include "analysis/simd.h"

// Prototype window of the filter bank. Every entry is the float nearest to the decimal
// written here; the table is part of the code format and must not be regenerated.
const float subband_window[128] = {
    0.000000477f,  0.000000954f,  0.000001431f,  0.000002384f,  0.000003815f,  0.000006199f,
    0.000009060f,  0.000013828f,  0.000019550f,  0.000027657f,  0.000037670f,  0.000049591f,
    0.000062943f,  0.000076771f,  0.000090599f,  0.000101566f,  -0.000108242f, -0.000106812f,
    -0.000095367f, -0.000069618f, -0.000027180f, 0.000034332f,  0.000116348f,  0.000218868f,
    0.000339031f,  0.000472546f,  0.000611782f,  0.000747204f,  0.000866413f,  0.000954151f,
    0.000994205f,  0.000971317f,  -0.000868797f, -0.000674248f, -0.000378609f, 0.000021458f,
    0.000522137f,  0.001111031f,  0.001766682f,  0.002457142f,  0.003141880f,  0.003771782f,
    0.004290581f,  0.004638195f,  0.004752159f,  0.004573822f,  0.004049301f,  0.003134727f,
    -0.001800537f, -0.000033379f, 0.002161503f,  0.004756451f,  0.007703304f,  0.010933399f,
    0.014358521f,  0.017876148f,  0.021372318f,  0.024725437f,  0.027815342f,  0.030526638f,
    0.032754898f,  0.034412861f,  0.035435200f,  0.035780907f,  -0.035435200f, -0.034412861f,
    -0.032754898f, -0.030526638f, -0.027815342f, -0.024725437f, -0.021372318f, -0.017876148f,
    -0.014358521f, -0.010933399f, -0.007703304f, -0.004756451f, -0.002161503f, 0.000033379f,
    0.001800537f,  0.003134727f,  -0.004049301f, -0.004573822f, -0.004752159f, -0.004638195f,
    -0.004290581f, -0.003771782f, -0.003141880f, -0.002457142f, -0.001766682f, -0.001111031f,
    -0.000522137f, -0.000021458f, 0.000378609f,  0.000674248f,  0.000868797f,  0.000971317f,
    -0.000994205f, -0.000954151f, -0.000866413f, -0.000747204f, -0.000611782f, -0.000472546f,
    -0.000339031f, -0.000218868f, -0.000116348f, -0.000034332f, 0.000027180f,  0.000069618f,
    0.000095367f,  0.000106812f,  0.000108242f,  0.000101566f,  -0.000090599f, -0.000076771f,
    -0.000062943f, -0.000049591f, -0.000037670f, -0.000027657f, -0.000019550f, -0.000013828f,
    -0.000009060f, -0.000006199f, -0.000003815f, -0.000002384f, -0.000001431f, -0.000000954f,
    -0.000000477f, 0.000000000f,
};

namespace {
constexpr unsigned int kModulationColumns = SubbandAnalysis::kModulationColumns;
// The double nearest to pi / 16.
constexpr double kPiOver16 = 0.19634954084936207;

constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr unsigned int kWindowLength = SubbandAnalysis::kWindowLength;
constexpr unsigned int kHop = SubbandAnalysis::kHop;
// Frames per chunk of the vector path; a multiple of every vector width.
constexpr unsigned int kChunkFrames = 256;
// Sample rows of 8 that one frame spans.
constexpr unsigned int kFrameRows = kWindowLength / kHop;
// Bands projected at once: their re and im give eight independent sums in flight.
constexpr unsigned int kBandGroup = 4;

typedef SubbandAnalysis::Modulation Tables;

// Energy of frame t (window at x[0..127]) into energy[i * stride + t], one term at a
// time: window, fold left to right, then per band re and im in increasing k.
void FrameEnergy(const float* x, const Tables& tables, float* energy, size_t stride, size_t t) {
    float z[kWindowLength];
    float u[kModulationColumns];
    for (unsigned int n = 0; n < kWindowLength; ++n) z[n] = x[n] * subband_window[n];
    for (unsigned int k = 0; k < kModulationColumns; ++k) {
        float sum = z[k];
        sum = sum + z[k + 16];
        sum = sum + z[k + 32];
        sum = sum + z[k + 48];
        sum = sum + z[k + 64];
        sum = sum + z[k + 80];
        sum = sum + z[k + 96];
        sum = sum + z[k + 112];
        u[k] = sum;
    }
    for (unsigned int i = 0; i < kBands; ++i) {
        float re = 0.0f;
        float im = 0.0f;
        for (unsigned int k = 0; k < kModulationColumns; ++k) {
            const float c = u[k] * tables.cos_table[i][k];
            re = re + c;
            const float s = u[k] * tables.sin_table[i][k];
            im = im - s;
        }
        const float im_squared = im * im;
        const float re_squared = re * re;
        energy[i * stride + t] = im_squared + re_squared;
    }
}

// The window and modulation values repeated across the lanes of a vector (value - 0 is
// the value itself for every float, so subtracting a zero vector only broadcasts it).
template <typename V>
struct VectorTables {
    V window[kWindowLength];
    V cos_table[kBands][kModulationColumns];
    V sin_table[kBands][kModulationColumns];
};

template <typename V>
QUORVEL_KERNEL void FillVectorTables(const Tables& tables, VectorTables<V>& out) {
    for (unsigned int n = 0; n < kWindowLength; ++n) out.window[n] = subband_window[n] - V{};
    for (unsigned int i = 0; i < kBands; ++i) {
        for (unsigned int k = 0; k < kModulationColumns; ++k) {
            out.cos_table[i][k] = tables.cos_table[i][k] - V{};
            out.sin_table[i][k] = tables.sin_table[i][k] - V{};
        }
    }
}

// count frames (frame f windowing x[8 f] on), W consecutive frames side by side, one frame
// per lane; each lane performs exactly the operations of FrameEnergy, in the same order.
// The frames' samples are first transposed into rows[r][m] = x[8 m + r], so that sample
// n = 8 q + r of the lane-l frame, f + l, is rows[r][f + q + l] and the W lanes of any
// sample are one plain load. The frames that do not fill a vector at the end run one at a
// time through FrameEnergy. Band b of frame f goes to energy[b * stride + f].
template <typename V>
QUORVEL_KERNEL void ChunkEnergy(const float* x, const Tables& tables, const VectorTables<V>& vt,
                                float* energy, size_t stride, unsigned int count) {
    constexpr unsigned int W = sizeof(V) / sizeof(float);
    constexpr unsigned int kRowLength = kChunkFrames + kFrameRows;
    float rows[kHop][kRowLength];
    const unsigned int spans = count + kFrameRows - 1;
    for (unsigned int m = 0; m < spans; ++m) {
        for (unsigned int r = 0; r < kHop; ++r) rows[r][m] = x[kHop * m + r];
    }

    for (unsigned int f = 0; f + W <= count; f += W) {
        V u[kModulationColumns];
#pragma GCC unroll 16
        for (unsigned int k = 0; k < kModulationColumns; ++k) {
            // Fold of the windowed samples k, k + 16, ..., k + 112, left to right.
            const unsigned int r = k % kHop;
            const unsigned int q = k / kHop;
            V sample;
            QUORVEL_LOAD(sample, &rows[r][f + q]);
            V sum = sample * vt.window[k];
#pragma GCC unroll 8
            for (unsigned int p = 1; p < kWindowLength / kModulationColumns; ++p) {
                QUORVEL_LOAD(sample, &rows[r][f + q + 2 * p]);
                const V z = sample * vt.window[k + kModulationColumns * p];
                sum = sum + z;
            }
            u[k] = sum;
        }
        // Four bands at a time, so that eight independent sums are in flight.
        for (unsigned int i0 = 0; i0 < kBands; i0 += kBandGroup) {
            V re[kBandGroup] = {};
            V im[kBandGroup] = {};
#pragma GCC unroll 16
            for (unsigned int k = 0; k < kModulationColumns; ++k) {
#pragma GCC unroll 4
                for (unsigned int b = 0; b < kBandGroup; ++b) {
                    const V c = u[k] * vt.cos_table[i0 + b][k];
                    re[b] = re[b] + c;
                    const V s = u[k] * vt.sin_table[i0 + b][k];
                    im[b] = im[b] - s;
                }
            }
#pragma GCC unroll 4
            for (unsigned int b = 0; b < kBandGroup; ++b) {
                const V im_squared = im[b] * im[b];
                const V re_squared = re[b] * re[b];
                const V e = im_squared + re_squared;
                QUORVEL_STORE(energy + (i0 + b) * stride + f, e);
            }
        }
    }
    for (unsigned int f = count - count % W; f < count; ++f) {
        FrameEnergy(x + kHop * f, tables, energy, stride, f);
    }
}

// frames frames, in chunks of kChunkFrames.
template <typename V>
QUORVEL_KERNEL void AllEnergy(const float* x, size_t frames, const Tables& tables, float* energy,
                              size_t stride) {
    VectorTables<V> vt;
    FillVectorTables(tables, vt);
    for (size_t first = 0; first < frames; first += kChunkFrames) {
        const unsigned int count = static_cast<unsigned int>(
            frames - first < kChunkFrames ? frames - first : kChunkFrames);
        ChunkEnergy<V>(x + kHop * first, tables, vt, energy + first, stride, count);
    }
}

void EnergyBaseline(const float* x, size_t frames, const Tables& tables, float* energy,
                    size_t stride) {
    AllEnergy<simd::f32x4>(x, frames, tables, energy, stride);
}
#if QUORVEL_SIMD_X86
QUORVEL_TARGET_AVX2 void EnergyAvx2(const float* x, size_t frames, const Tables& tables,
                                    float* energy, size_t stride) {
    AllEnergy<simd::f32x8>(x, frames, tables, energy, stride);
}
#endif

}  // namespace

SubbandAnalysis::SubbandAnalysis(AudioStreamInput* input)
    : samples(input->Samples()),
      sample_count(input->SampleCount()),
      frame_count(0),
      sine_modulation(),
      cosine_modulation(),
      energy() {
    Init();
}

SubbandAnalysis::SubbandAnalysis(const float* samples, unsigned int sample_count)
    : samples(samples),
      sample_count(sample_count),
      frame_count(0),
      sine_modulation(),
      cosine_modulation(),
      energy() {
    Init();
}

SubbandAnalysis::~SubbandAnalysis() {
    // Members are destroyed in reverse declaration order: energy, cosine, sine.
}

void SubbandAnalysis::Init() {
    cosine_modulation = matrix_f(kBands, kModulationColumns);
    sine_modulation = matrix_f(kBands, kModulationColumns);

    for (unsigned int i = 0; i < kBands; ++i) {
        for (unsigned int j = 0; j < kModulationColumns; ++j) {
            // The product is formed as a signed int and reinterpreted as unsigned, so for
            // j < 4 the angle is about 8.4e8 radians rather than a small negative one.
            // That lands on the same point of the circle, but the rounded floats differ
            // in the last bits, and the codes depend on them.
            const int product = (2 * static_cast<int>(i) + 1) * (static_cast<int>(j) - 4);
            const uint32_t w = static_cast<uint32_t>(product);
            const double theta = static_cast<double>(w) * kPiOver16;
            cosine_modulation(i, j) = static_cast<float>(std::cos(theta));
            sine_modulation(i, j) = static_cast<float>(std::sin(theta));
        }
    }
}

void SubbandAnalysis::Compute() {
    // No frame fits in fewer than kWindowLength samples; the unsigned difference must not
    // wrap around.
    frame_count =
        sample_count < kWindowLength - 1 ? 0 : (sample_count - (kWindowLength - 1)) / kHop;
    // Sized in place rather than assigned from a new matrix: the assignment would copy
    // the whole (uninitialised) matrix once more. Every element is written below.
    energy.resize(kBands, frame_count, false);
    if (frame_count == 0) return;

    // Local copies of the modulation tables keep the inner loops on plain arrays.
    Tables tables;
    ModulationTables(tables);
    FrameEnergies(samples, frame_count, tables, &energy.data()[0], frame_count);
}

void SubbandAnalysis::ModulationTables(Modulation& tables) const {
    const float* cos_data = &cosine_modulation.data()[0];
    const float* sin_data = &sine_modulation.data()[0];
    for (unsigned int i = 0; i < kBands; ++i) {
        for (unsigned int k = 0; k < kModulationColumns; ++k) {
            tables.cos_table[i][k] = cos_data[i * kModulationColumns + k];
            tables.sin_table[i][k] = sin_data[i * kModulationColumns + k];
        }
    }
}

void SubbandAnalysis::FrameEnergies(const float* x, size_t frames, const Modulation& tables,
                                    float* energy, size_t band_stride) {
    if (frames == 0) return;
#if QUORVEL_SIMD_X86
    if (simd::ActiveIsa() == simd::Isa::kAvx2) {
        EnergyAvx2(x, frames, tables, energy, band_stride);
        return;
    }
#endif
    EnergyBaseline(x, frames, tables, energy, band_stride);
}
