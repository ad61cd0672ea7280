// The optimised filter bank gives the same energy matrix, bit for bit, as the plain one:
// on varied signals, at frame counts around the vector widths and the chunk size, and
// with every instruction set this processor can run.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/subband_analysis.h"
#include "equivalence_support.h"
#include "reference/plain_subband_analysis.h"

namespace {

class SubbandEquivalence : public ::testing::TestWithParam<simd::Isa> {};

void ExpectSameEnergy(const std::vector<float>& x, const std::string& what) {
    const unsigned int n = static_cast<unsigned int>(x.size());
    reference::SubbandAnalysis plain(x.data(), n);
    plain.Compute();
    SubbandAnalysis fast(x.data(), n);
    fast.Compute();
    const matrix_f expected = plain.EnergyMatrix();
    const matrix_f actual = fast.EnergyMatrix();
    ASSERT_EQ(actual.size1(), expected.size1()) << what << ", " << n << " samples";
    ASSERT_EQ(actual.size2(), expected.size2()) << what << ", " << n << " samples";
    EXPECT_EQ(fast.FrameCount(), plain.FrameCount());
    if (expected.size2() == 0) return;
    const long at = equivalence::FirstDifference(&expected.data()[0], &actual.data()[0],
                                                 expected.data().size());
    EXPECT_EQ(at, -1) << what << ", " << n << " samples, band "
                      << (at < 0 ? 0 : at / static_cast<long>(expected.size2())) << ", frame "
                      << (at < 0 ? 0 : at % static_cast<long>(expected.size2()));
}

TEST_P(SubbandEquivalence, SameBitsAroundFrameAndChunkBoundaries) {
    equivalence::ScopedIsa isa(GetParam());
    // Frame counts below, at and above the vector widths (4, 8) and the chunk (256),
    // each with the shortest and the longest input of that count.
    std::vector<unsigned int> lengths = {0, 1, 100, 126, 127, 128, 133, 134, 135};
    for (unsigned int frames :
         {1u,   2u,   3u,   4u,   5u,   7u,   8u,   9u,   15u,   16u,   17u,
          255u, 256u, 257u, 263u, 264u, 511u, 512u, 513u, 1000u, 2048u, 2049u}) {
        lengths.push_back(127 + 8 * frames);
        lengths.push_back(127 + 8 * frames + 7);
    }
    const std::vector<equivalence::Signal> signals = equivalence::Signals(127 + 8 * 2049 + 7);
    for (const equivalence::Signal& signal : signals) {
        for (unsigned int n : lengths) {
            const std::vector<float> x(signal.samples.begin(), signal.samples.begin() + n);
            ExpectSameEnergy(x, signal.name);
        }
    }
}

// Infinities and NaNs in the input reach the energies unchanged in kind.
TEST_P(SubbandEquivalence, SameBitsWithInfinitiesAndNaNs) {
    equivalence::ScopedIsa isa(GetParam());
    std::vector<float> x = test_signals::Noise(127 + 8 * 600, 0.5f, 21u);
    x[300] = std::numeric_limits<float>::infinity();
    x[1500] = -std::numeric_limits<float>::infinity();
    x[3001] = std::numeric_limits<float>::quiet_NaN();
    x[4000] = std::numeric_limits<float>::max();
    ExpectSameEnergy(x, "noise with inf, nan and max");
}

INSTANTIATE_TEST_SUITE_P(Isas, SubbandEquivalence,
                         ::testing::ValuesIn(equivalence::SupportedIsas()),
                         [](const ::testing::TestParamInfo<simd::Isa>& info) {
                             return equivalence::IsaName(info.param);
                         });

}  // namespace
