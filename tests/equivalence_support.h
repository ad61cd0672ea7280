// Shared pieces of the equivalence tests: bitwise comparison of float arrays, the
// instruction sets this processor can run, and a battery of varied input signals.
#ifndef QUORVEL_TESTS_EQUIVALENCE_SUPPORT_H
#define QUORVEL_TESTS_EQUIVALENCE_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "analysis/simd.h"
#include "test_signals.h"

namespace equivalence {

inline uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Index of the first element whose bits differ, or -1. Two NaNs count as equal: which
// NaN payload an operation passes on is not part of any result.
inline long FirstDifference(const float* a, const float* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (Bits(a[i]) != Bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

inline std::vector<simd::Isa> SupportedIsas() {
    std::vector<simd::Isa> isas;
    for (simd::Isa isa : {simd::Isa::kBaseline, simd::Isa::kAvx2}) {
        if (simd::IsaSupported(isa)) isas.push_back(isa);
    }
    return isas;
}

inline std::string IsaName(simd::Isa isa) { return isa == simd::Isa::kAvx2 ? "avx2" : "baseline"; }

// Pins the kernels to one instruction set for the life of the object.
class ScopedIsa {
  public:
    explicit ScopedIsa(simd::Isa isa) : previous_(simd::ActiveIsa()) { simd::UseIsa(isa); }
    ~ScopedIsa() { simd::UseIsa(previous_); }

  private:
    simd::Isa previous_;
};

struct Signal {
    std::string name;
    std::vector<float> samples;
};

// Varied inputs of the given length: noise at several levels, tones, silence with a few
// clicks, hard clipping, denormal-range values, huge values, and music.
inline std::vector<Signal> Signals(unsigned int count) {
    std::vector<Signal> out;
    out.push_back({"noise", test_signals::Noise(count, 0.5f, 11u)});
    out.push_back({"quiet_noise", test_signals::Noise(count, 1e-4f, 12u)});
    out.push_back({"tone", test_signals::Tone(count, 1000.0)});
    {
        std::vector<float> mix = test_signals::Tone(count, 230.0, 0.3f);
        std::vector<float> high = test_signals::Tone(count, 4100.0, 0.2f);
        for (unsigned int i = 0; i < count; ++i) mix[i] = mix[i] + high[i];
        out.push_back({"two_tones", mix});
    }
    {
        std::vector<float> s(count, 0.0f);
        for (unsigned int i = 37; i < count; i += 1237) s[i] = (i % 2) ? 0.9f : -0.7f;
        out.push_back({"clicks_in_silence", s});
    }
    out.push_back({"silence", std::vector<float>(count, 0.0f)});
    {
        std::vector<float> s = test_signals::Noise(count, 3.0f, 13u);
        for (float& v : s) v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
        out.push_back({"clipped", s});
    }
    {
        // Values around the smallest normal float, so that products and sums are
        // denormal or flush to zero.
        std::vector<float> s = test_signals::Noise(count, 1.0f, 14u);
        for (float& v : s) v = v * 3e-38f;
        out.push_back({"denormal_range", s});
    }
    {
        // Large enough that squares overflow to infinity and differences give NaN.
        std::vector<float> s = test_signals::Noise(count, 1.0f, 15u);
        for (float& v : s) v = v * 1e25f;
        out.push_back({"huge", s});
    }
    {
        std::vector<float> s = test_signals::Noise(count, 1.0f, 16u);
        for (unsigned int i = 0; i < count; ++i) s[i] = (i / 500) % 2 ? s[i] * 1e18f : s[i];
        out.push_back({"huge_bursts", s});
    }
    out.push_back({"music", test_signals::Music(count, 17u)});
    return out;
}

}  // namespace equivalence

#endif
