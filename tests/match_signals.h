// Test material for the matcher: synthetic references and excerpts of them, cut at a
// known offset and played at a known speed (linear interpolation), as code sets.
#ifndef QUORVEL_TESTS_MATCH_SIGNALS_H
#define QUORVEL_TESTS_MATCH_SIGNALS_H

#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "match/code_parser.h"
#include "test_signals.h"

namespace match_signals {

// seconds of samples starting at start (seconds) of signal, played speed times faster:
// output sample i is the signal at start + i * speed samples.
inline std::vector<float> Excerpt(const std::vector<float>& signal, double start, double seconds,
                                  double speed = 1.0) {
    std::vector<float> out;
    const double first = start * test_signals::kSampleRate;
    const size_t count = static_cast<size_t>(seconds * test_signals::kSampleRate);
    for (size_t i = 0; i < count; ++i) {
        const double position = first + i * speed;
        const size_t k = static_cast<size_t>(position);
        if (k + 1 >= signal.size()) break;
        const double fraction = position - k;
        out.push_back(static_cast<float>(signal[k] * (1 - fraction) + signal[k + 1] * fraction));
    }
    return out;
}

// count samples of a drum loop: one bar of bar_seconds, 16 steps, played over and over
// sample for sample: a kick (a falling sine) on steps 0, 6, 8 and 11, a snare (a noise
// burst over a low tone) on 4 and 12, a closed hi-hat (a short burst of differenced
// noise) on every other step.
inline std::vector<float> DrumLoop(unsigned int count, double bar_seconds) {
    using test_signals::kPi;
    using test_signals::kSampleRate;
    const size_t bar = static_cast<size_t>(bar_seconds * kSampleRate);
    std::vector<double> one(bar, 0.0);
    test_signals::Lcg lcg(4242u);
    auto add = [&](size_t at, double seconds, auto&& sound) {
        for (size_t i = 0; i < static_cast<size_t>(seconds * kSampleRate) && at + i < bar; ++i)
            one[at + i] += sound(i / kSampleRate);
    };
    for (int step = 0; step < 16; ++step) {
        const size_t at = step * bar / 16;
        if (step == 0 || step == 6 || step == 8 || step == 11) {
            add(at, 0.25, [](double t) {
                return 0.35 * std::exp(-14 * t) *
                       std::sin(2 * kPi * (50 * t + 100 * (1 - std::exp(-20 * t)) / 20));
            });
        }
        if (step == 4 || step == 12) {
            add(at, 0.2, [&](double t) {
                return std::exp(-22 * t) *
                       (0.18 * lcg.NextSigned() + 0.1 * std::sin(2 * kPi * 190 * t));
            });
        }
        if (step % 2 == 0) {
            double last = 0;
            add(at, 0.05, [&](double t) {
                const double noise = lcg.NextSigned();
                const double high = noise - last;
                last = noise;
                return 0.06 * std::exp(-90 * t) * high;
            });
        }
    }
    std::vector<float> out(count);
    for (unsigned int i = 0; i < count; ++i) out[i] = static_cast<float>(one[i % bar]);
    return out;
}

// count samples of a tonal part without percussion: notes of a few harmonics, at
// random pitches from 110 Hz to 1.8 kHz and at random times 0.15 to 0.6 s apart, each
// rising over 15 ms and decaying slowly.
inline std::vector<float> Tonal(unsigned int count, uint32_t seed) {
    using test_signals::kPi;
    using test_signals::kSampleRate;
    test_signals::Lcg lcg(seed);
    std::vector<double> mix(count, 0.0);
    unsigned int onset = static_cast<unsigned int>(0.1 * kSampleRate);
    while (onset < count) {
        const double pitch = 110.0 * std::pow(2.0, 4.0 * lcg.NextUnit());
        const double decay = 2.0 + 5.0 * lcg.NextUnit();
        const double level = 0.04 + 0.05 * lcg.NextUnit();
        const unsigned int length = static_cast<unsigned int>(1.2 * kSampleRate);
        for (unsigned int i = 0; i < length && onset + i < count; ++i) {
            const double t = i / kSampleRate;
            double note = 0.0;
            for (int h = 1; h <= 3; ++h) note += std::sin(2.0 * kPi * pitch * h * t) / h;
            mix[onset + i] += level * std::exp(-decay * t) * std::fmin(1.0, t / 0.015) * note;
        }
        onset += static_cast<unsigned int>((0.15 + 0.45 * lcg.NextUnit()) * kSampleRate);
    }
    std::vector<float> out(count);
    for (unsigned int i = 0; i < count; ++i) out[i] = static_cast<float>(mix[i]);
    return out;
}

// The sum of two signals of the same length.
inline std::vector<float> Mix(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

// The signal through a one-pole low-pass (about 3 kHz) with white noise 30 dB below
// it: what coding it anew with a lossy codec might leave.
inline std::vector<float> Recoded(const std::vector<float>& signal) {
    double power = 0;
    for (float x : signal) power += static_cast<double>(x) * x;
    const double noise = std::sqrt(power / signal.size() / 1000);
    test_signals::Lcg lcg(99u);
    std::vector<float> out(signal.size());
    double low = 0;
    for (size_t i = 0; i < signal.size(); ++i) {
        low += 0.8 * (signal[i] - low);
        out[i] = static_cast<float>(low + noise * 1.7320508 * lcg.NextSigned());
    }
    return out;
}

inline std::string CodeStringOf(const std::vector<float>& samples, int offset = 0) {
    return Codegen(samples.data(), static_cast<unsigned int>(samples.size()), offset).CodeString();
}

inline match::CodeSet CodesOf(const std::vector<float>& samples) {
    return match::ParseCodeString(CodeStringOf(samples));
}

}  // namespace match_signals

#endif
