// Small deterministic test signals (mono, 11025 Hz): white noise from a fixed linear
// congruential generator, pure tones, and a music-like mixture of decaying notes with
// sharp onsets. Every generator gives the same samples on every run.
#ifndef QUORVEL_TESTS_TEST_SIGNALS_H
#define QUORVEL_TESTS_TEST_SIGNALS_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace test_signals {

constexpr double kSampleRate = 11025.0;
constexpr double kPi = 3.14159265358979323846;

// A 32-bit linear congruential generator (Numerical Recipes constants).
class Lcg {
  public:
    explicit Lcg(uint32_t seed = 12345u) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    // Uniform in [-1, 1).
    double NextSigned() { return static_cast<double>(Next() >> 8) / 8388608.0 - 1.0; }
    // Uniform in [0, 1).
    double NextUnit() { return static_cast<double>(Next() >> 8) / 16777216.0; }

  private:
    uint32_t state_;
};

// count samples of uniform white noise in [-amplitude, amplitude).
inline std::vector<float> Noise(unsigned int count, float amplitude = 0.5f,
                                uint32_t seed = 12345u) {
    Lcg lcg(seed);
    std::vector<float> out(count);
    for (unsigned int i = 0; i < count; ++i) {
        out[i] = static_cast<float>(amplitude * lcg.NextSigned());
    }
    return out;
}

// count samples of a sine of the given frequency in Hz.
inline std::vector<float> Tone(unsigned int count, double frequency, float amplitude = 0.5f) {
    std::vector<float> out(count);
    for (unsigned int i = 0; i < count; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * i / kSampleRate));
    }
    return out;
}

// count samples of a music-like signal: notes start at irregular times (every 0.1 to
// 0.4 s), each a few harmonics of a random pitch between 80 Hz and 1.3 kHz with a sharp
// attack and an exponential decay, with a click of noise at the onset and a faint
// noise floor under everything. Even if every note lined up, peaks stay inside [-1, 1].
inline std::vector<float> Music(unsigned int count, uint32_t seed = 2024u) {
    Lcg lcg(seed);
    std::vector<double> mix(count, 0.0);
    unsigned int onset = static_cast<unsigned int>(0.05 * kSampleRate);
    while (onset < count) {
        const double pitch = 80.0 * std::pow(2.0, 4.0 * lcg.NextUnit());
        const double decay = 3.0 + 9.0 * lcg.NextUnit();  // per second
        const double level = 0.03 + 0.06 * lcg.NextUnit();
        const unsigned int length = static_cast<unsigned int>(1.5 * kSampleRate);
        for (unsigned int i = 0; i < length && onset + i < count; ++i) {
            const double t = i / kSampleRate;
            const double envelope = level * std::exp(-decay * t) * std::fmin(1.0, i / 20.0);
            double note = 0.0;
            for (int h = 1; h <= 4; ++h) {
                note += std::sin(2.0 * kPi * pitch * h * t) / h;
            }
            mix[onset + i] += envelope * note;
            if (i < 200) mix[onset + i] += level * 0.5 * lcg.NextSigned() * (1.0 - i / 200.0);
        }
        onset += static_cast<unsigned int>((0.1 + 0.3 * lcg.NextUnit()) * kSampleRate);
    }
    std::vector<float> out(count);
    for (unsigned int i = 0; i < count; ++i) {
        out[i] = static_cast<float>(mix[i] + 0.002 * lcg.NextSigned());
    }
    return out;
}

}  // namespace test_signals

#endif
