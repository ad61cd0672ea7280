// Samples from a caller's buffer that no decoder could produce: NaN and infinities are
// refused before any stage runs; huge, tiny and subnormal finite values are accepted and
// give the same well-formed result on every run (under the undefined-behaviour
// sanitizer, with float-to-integer overflow checks, this also shows that no conversion
// or shift goes out of range on the way).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "test_signals.h"

namespace {

std::string RefusalOf(const std::vector<float>& samples) {
    try {
        Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), 0);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(NonFiniteSamples, AreRefusedWithTheirMessage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float signalling = std::numeric_limits<float>::signaling_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> music = test_signals::Music(3 * 11025);
    for (float bad : {nan, -nan, signalling, inf, -inf}) {
        for (size_t at : {size_t{0}, music.size() / 2, music.size() - 1}) {
            std::vector<float> samples = music;
            samples[at] = bad;
            EXPECT_EQ(RefusalOf(samples), "Samples must be finite numbers\n")
                << bad << " at " << at;
        }
        EXPECT_EQ(RefusalOf({bad}), "Samples must be finite numbers\n") << bad;
    }
    // The size limit is checked first: it is decided before a sample is read.
    EXPECT_THROW(
        {
            try {
                Codegen codegen(nullptr, Codegen::kMaxSamples + 1, 0);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "File was too big\n");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ExtremeFiniteSamples, GiveTheSameWellFormedResultEveryTime) {
    const std::vector<float> music = test_signals::Music(4 * 11025);
    struct Case {
        const char* what;
        std::vector<float> samples;
    };
    std::vector<Case> cases;
    const auto scaled = [&](float factor) {
        std::vector<float> out = music;
        for (float& x : out) x = x * factor;
        return out;
    };
    cases.push_back({"music times 2^100", scaled(std::ldexp(1.0f, 100))});
    cases.push_back({"music times 2^-140 (subnormal)", scaled(std::ldexp(1.0f, -140))});
    cases.push_back({"largest floats", std::vector<float>(music.size(), FLT_MAX)});
    std::vector<float> alternating(music.size());
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? FLT_MAX : -FLT_MAX;
    cases.push_back({"alternating largest floats", alternating});
    std::vector<float> bursts = music;
    for (size_t i = 0; i < bursts.size(); i += 5000) bursts[i] = FLT_MAX;
    cases.push_back({"music with single huge samples", bursts});
    cases.push_back({"smallest subnormals", std::vector<float>(music.size(), FLT_TRUE_MIN)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> copy = c.samples;
        const unsigned int count = static_cast<unsigned int>(c.samples.size());
        const Codegen first(c.samples.data(), count, 7);
        const Codegen second(c.samples.data(), count, 7);
        EXPECT_EQ(c.samples, copy);
        EXPECT_GE(first.CodeCount(), 0);
        EXPECT_EQ(first.CodeString().empty(), first.CodeCount() < 3);
        if (!first.CodeString().empty()) {
            EXPECT_EQ(first.CodeString().compare(0, 2, "eJ"), 0);
        }
        EXPECT_EQ(second.CodeCount(), first.CodeCount());
        EXPECT_EQ(second.CodeString(), first.CodeString());
    }
}

}  // namespace
