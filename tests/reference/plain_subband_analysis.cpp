// Plain subband filter bank: 128-tap windowed frames every 8 samples, folded to 16 values
// and projected onto 8 complex exponentials, one term at a time.
#include "reference/plain_subband_analysis.h"

#include <cmath>
#include <cstdint>

#include "analysis/subband_analysis.h"

namespace reference {

namespace {
constexpr unsigned int kBands = 8;
constexpr unsigned int kWindowLength = 128;
constexpr unsigned int kHop = 8;
constexpr unsigned int kModulationColumns = 16;
constexpr double kPiOver16 = 0.19634954084936207;
}  // namespace

// Keeps the sample pointer without copying, so the caller's buffer must stay valid until Compute
// has run.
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
            // Negative products wrap: i = 0, j = 0 gives -4, stored as 4294967292. Since 2^32 is a
            // multiple of the 32 steps in a full turn, the angle is the same in exact arithmetic,
            // but doubles of this size are about 1.2e-7 apart, enough to show in the float tables.
            // A signed angle could change the results.
            const uint32_t w = static_cast<uint32_t>(product);
            const double theta = static_cast<double>(w) * kPiOver16;
            cosine_modulation(i, j) = static_cast<float>(std::cos(theta));
            sine_modulation(i, j) = static_cast<float>(std::sin(theta));
        }
    }
}

void SubbandAnalysis::Compute() {
    // The test keeps the unsigned subtraction from wrapping on short input. 135 samples give one
    // frame and 143 give two, the second reading samples 8 to 135.
    frame_count =
        sample_count < kWindowLength - 1 ? 0 : (sample_count - (kWindowLength - 1)) / kHop;
    energy = matrix_f(kBands, frame_count);

    float z[kWindowLength];
    float u[kModulationColumns];
    for (unsigned int t = 0; t < frame_count; ++t) {
        const float* x = samples + static_cast<size_t>(kHop) * t;
        for (unsigned int n = 0; n < kWindowLength; ++n) {
            z[n] = x[n] * subband_window[n];
        }
        for (unsigned int k = 0; k < kModulationColumns; ++k) {
            // Values 16 apart share one sum, for example u[3] adds z[3], z[19] and so on up to
            // z[115]. Float addition is not associative, so regrouping these steps can change the
            // last bits.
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
                // Subtracting projects onto the conjugate exponential; the sign disappears when im
                // is squared.
                im = im - s;
            }
            const float im_squared = im * im;
            const float re_squared = re * re;
            // This is the squared magnitude; the square root is taken later, in the onset
            // detector, after its window has summed several frames.
            energy(i, t) = im_squared + re_squared;
        }
    }
}

}  // namespace reference
