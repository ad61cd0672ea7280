// A deterministic music-like test signal (mono, 11025 Hz) that is cheap to make at any
// length: notes every 0.1 to 0.4 s, each four harmonics of a random pitch between 80 Hz
// and 1.3 kHz with a sharp attack, an exponential decay and a click of noise at the
// onset, over a faint noise floor. Oscillators and decays run as recurrences, so an hour
// of signal takes a few seconds rather than minutes of sine calls.
#ifndef QUORVEL_BENCH_BENCH_SIGNALS_H
#define QUORVEL_BENCH_BENCH_SIGNALS_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace bench_signals {

constexpr double kSampleRate = 11025.0;

class Lcg {
  public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    double Signed() { return static_cast<double>(Next() >> 8) / 8388608.0 - 1.0; }
    double Unit() { return static_cast<double>(Next() >> 8) / 16777216.0; }

  private:
    uint32_t state_;
};

inline std::vector<float> Music(size_t count, uint32_t seed = 7u) {
    const double kPi = 3.14159265358979323846;
    Lcg lcg(seed);
    std::vector<double> mix(count, 0.0);
    const size_t note_length = static_cast<size_t>(1.2 * kSampleRate);
    size_t onset = static_cast<size_t>(0.05 * kSampleRate);
    while (onset < count) {
        const double pitch = 80.0 * std::pow(2.0, 4.0 * lcg.Unit());
        const double decay = 3.0 + 9.0 * lcg.Unit();
        const double level = 0.03 + 0.06 * lcg.Unit();
        double re[4], im[4], rot_re[4], rot_im[4];
        for (int h = 0; h < 4; ++h) {
            const double step = 2.0 * kPi * pitch * (h + 1) / kSampleRate;
            rot_re[h] = std::cos(step);
            rot_im[h] = std::sin(step);
            re[h] = 1.0;
            im[h] = 0.0;
        }
        const double fall = std::exp(-decay / kSampleRate);
        double envelope = level;
        for (size_t i = 0; i < note_length && onset + i < count; ++i) {
            double note = 0.0;
            for (int h = 0; h < 4; ++h) {
                note += im[h] / (h + 1);
                const double r = re[h] * rot_re[h] - im[h] * rot_im[h];
                im[h] = re[h] * rot_im[h] + im[h] * rot_re[h];
                re[h] = r;
            }
            const double attack = i < 20 ? i / 20.0 : 1.0;
            mix[onset + i] += envelope * attack * note;
            if (i < 200) mix[onset + i] += level * 0.5 * lcg.Signed() * (1.0 - i / 200.0);
            envelope *= fall;
        }
        onset += static_cast<size_t>((0.1 + 0.3 * lcg.Unit()) * kSampleRate);
    }
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(mix[i] + 0.002 * lcg.Signed());
    return out;
}

}  // namespace bench_signals

#endif
