// Plain subband filter bank: 128-tap windowed frames every 8 samples, folded to 16 values
// and projected onto 8 complex exponentials, one term at a time.
#include "reference/plain_subband_analysis.h"

#include <cmath>
#include <cstdint>

namespace reference {

const float plain_subband_window[128] = {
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
constexpr unsigned int kBands = 8;
constexpr unsigned int kWindowLength = 128;
constexpr unsigned int kHop = 8;
constexpr unsigned int kModulationColumns = 16;
constexpr double kPiOver16 = 0.19634954084936207;
}  // namespace

SubbandAnalysis::SubbandAnalysis(const float* samples, unsigned int sample_count)
    : samples(samples),
      sample_count(sample_count),
      frame_count(0),
      sine_modulation(),
      cosine_modulation(),
      energy() {
    Init();
}

SubbandAnalysis::~SubbandAnalysis() {}

void SubbandAnalysis::Init() {
    cosine_modulation = matrix_f(kBands, kModulationColumns);
    sine_modulation = matrix_f(kBands, kModulationColumns);
    for (unsigned int i = 0; i < kBands; ++i) {
        for (unsigned int j = 0; j < kModulationColumns; ++j) {
            // The angle of the unsigned 32-bit product, about 8.4e8 radians for j < 4.
            const int product = (2 * static_cast<int>(i) + 1) * (static_cast<int>(j) - 4);
            const uint32_t w = static_cast<uint32_t>(product);
            const double theta = static_cast<double>(w) * kPiOver16;
            cosine_modulation(i, j) = static_cast<float>(std::cos(theta));
            sine_modulation(i, j) = static_cast<float>(std::sin(theta));
        }
    }
}

void SubbandAnalysis::Compute() {
    frame_count =
        sample_count < kWindowLength - 1 ? 0 : (sample_count - (kWindowLength - 1)) / kHop;
    energy = matrix_f(kBands, frame_count);

    float z[kWindowLength];
    float u[kModulationColumns];
    for (unsigned int t = 0; t < frame_count; ++t) {
        const float* x = samples + static_cast<size_t>(kHop) * t;
        for (unsigned int n = 0; n < kWindowLength; ++n) {
            z[n] = x[n] * plain_subband_window[n];
        }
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
                const float c = u[k] * cosine_modulation(i, k);
                re = re + c;
                const float s = u[k] * sine_modulation(i, k);
                im = im - s;
            }
            const float im_squared = im * im;
            const float re_squared = re * re;
            energy(i, t) = im_squared + re_squared;
        }
    }
}

}  // namespace reference
