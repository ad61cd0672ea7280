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

inline std::string CodeStringOf(const std::vector<float>& samples, int offset = 0) {
    return Codegen(samples.data(), static_cast<unsigned int>(samples.size()), offset).CodeString();
}

inline match::CodeSet CodesOf(const std::vector<float>& samples) {
    return match::ParseCodeString(CodeStringOf(samples));
}

}  // namespace match_signals

#endif
