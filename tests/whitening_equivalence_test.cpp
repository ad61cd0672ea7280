// The optimised whitening gives the same bits as the plain one: every output sample and
// the carried autocorrelation, on varied signals, lengths around the block and vector
// boundaries, and every instruction set this processor can run.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/whitening.h"
#include "equivalence_support.h"
#include "reference/plain_whitening.h"

namespace {

using equivalence::FirstDifference;

// Exposes the smoothed autocorrelation the last block left.
class InspectedWhitening : public Whitening {
  public:
    using Whitening::Whitening;
    const float* Autocorrelation() const { return autocorrelation; }
};

void ExpectSameWhitening(const std::vector<float>& x, const std::string& what) {
    const unsigned int n = static_cast<unsigned int>(x.size());
    reference::Whitening plain(x.data(), n);
    plain.Compute();
    InspectedWhitening fast(x.data(), n);
    fast.Compute();
    ASSERT_EQ(fast.SampleCount(), n);
    EXPECT_EQ(FirstDifference(plain.WhitenedSamples(), fast.WhitenedSamples(), n), -1)
        << what << ", " << n << " samples";
    EXPECT_EQ(FirstDifference(plain.Autocorrelation(), fast.Autocorrelation(), 41), -1)
        << what << ", " << n << " samples";
}

class WhiteningEquivalence : public ::testing::TestWithParam<simd::Isa> {};

// Lengths at the start of a block (fewer lags than the order, the history join), at the
// vector widths and unrolled groups, and around every block end.
TEST_P(WhiteningEquivalence, SameBitsAroundBoundaries) {
    equivalence::ScopedIsa isa(GetParam());
    const std::vector<unsigned int> lengths = {
        0,     1,     2,     3,     7,     8,     9,     31,    32,    33,    39,
        40,    41,    42,    43,    47,    48,    49,    71,    72,    73,    80,
        81,    111,   9998,  9999,  10000, 10001, 10002, 10039, 10040, 10041, 10042,
        10073, 10100, 19999, 20000, 20001, 20041, 29999, 30000, 30001, 30002, 41234};
    const std::vector<equivalence::Signal> signals = equivalence::Signals(41234);
    for (const equivalence::Signal& signal : signals) {
        for (unsigned int n : lengths) {
            const std::vector<float> x(signal.samples.begin(), signal.samples.begin() + n);
            ExpectSameWhitening(x, signal.name);
        }
    }
}

// A long stretch of digital silence drives the prediction error to zero, where the
// recursion stops early; the bits must still agree before, during and after.
TEST_P(WhiteningEquivalence, SameBitsThroughLongSilence) {
    equivalence::ScopedIsa isa(GetParam());
    std::vector<float> x = test_signals::Music(30000, 5u);
    x.resize(30000 + 7300000, 0.0f);
    const std::vector<float> tail = test_signals::Noise(25000, 0.25f, 9u);
    x.insert(x.end(), tail.begin(), tail.end());
    ExpectSameWhitening(x, "music, silence, noise");
}

INSTANTIATE_TEST_SUITE_P(Isas, WhiteningEquivalence,
                         ::testing::ValuesIn(equivalence::SupportedIsas()),
                         [](const ::testing::TestParamInfo<simd::Isa>& info) {
                             return equivalence::IsaName(info.param);
                         });

}  // namespace
