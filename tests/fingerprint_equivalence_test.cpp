// The optimised onset detector and code hashing give the same onsets and codes as the
// plain ones: over energy matrices from the filter bank and over hand-made ones with
// steady onsets (so that the threshold time constant grows large), silence, denormal,
// huge, infinite and NaN energies, and column counts around the envelope boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "equivalence_support.h"
#include "fingerprint/fingerprint.h"
#include "reference/plain_fingerprint.h"

namespace {

// A filter bank stage whose energy matrix is set directly.
class GivenEnergy : public SubbandAnalysis {
  public:
    explicit GivenEnergy(const matrix_f& e) : SubbandAnalysis(nullptr, 0) {
        energy = e;
        frame_count = static_cast<unsigned int>(e.size2());
    }
};

struct Onsets {
    int total = 0;
    std::vector<std::vector<unsigned int>> rows;
};

template <typename Detector>
Onsets Detect(Detector& detector) {
    matrix_u onsets;
    unsigned int* counts = nullptr;
    Onsets out;
    out.total = detector.adaptiveOnsets(345, onsets, counts);
    std::unique_ptr<unsigned int[]> owner(counts);
    EXPECT_EQ(onsets.size1(), 8u);
    for (unsigned int b = 0; b < 8; ++b) {
        std::vector<unsigned int> row;
        for (unsigned int i = 0; i < counts[b]; ++i) row.push_back(onsets(b, i));
        out.rows.push_back(row);
    }
    return out;
}

// Returns the number of codes, so that a caller can check its fixture yields any.
size_t ExpectSameFingerprint(const matrix_f& energy, int offset, const std::string& what) {
    GivenEnergy analysis(energy);
    Fingerprint fast(&analysis, offset);
    reference::Fingerprint plain(energy, offset);

    const Onsets expected = Detect(plain);
    const Onsets actual = Detect(fast);
    EXPECT_EQ(actual.total, expected.total) << what;
    EXPECT_EQ(actual.rows, expected.rows) << what;

    plain.Compute();
    fast.Compute();
    const std::vector<FPCode>& want = plain.Codes();
    const std::vector<FPCode>& got = fast.Codes();
    EXPECT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        if (!(got[i] == want[i])) {
            ADD_FAILURE() << what << ", first differing code " << i;
            break;
        }
    }
    return want.size();
}

// Energy whose bands jump up every `period` energy frames (with a different phase per
// band) over a noisy floor, scaled by `scale`.
matrix_f SteppedEnergy(unsigned int cols, unsigned int period, float scale, uint32_t seed) {
    test_signals::Lcg lcg(seed);
    matrix_f e(8, cols);
    for (unsigned int b = 0; b < 8; ++b) {
        for (unsigned int c = 0; c < cols; ++c) {
            const unsigned int phase = (c + 37 * b) % period;
            const double level = phase < period / 3 ? 4.0 + b : 0.5;
            e(b, c) = static_cast<float>(scale * level * (1.0 + 0.3 * lcg.NextUnit()));
        }
    }
    return e;
}

class FingerprintEquivalence : public ::testing::TestWithParam<simd::Isa> {};

TEST_P(FingerprintEquivalence, SameOnsetsAndCodesFromTheFilterBank) {
    equivalence::ScopedIsa isa(GetParam());
    for (const equivalence::Signal& signal : equivalence::Signals(11025 * 40)) {
        const unsigned int n = static_cast<unsigned int>(signal.samples.size());
        Whitening whitening(signal.samples.data(), n);
        whitening.Compute();
        SubbandAnalysis analysis(whitening.WhitenedSamples(), n);
        analysis.Compute();
        ExpectSameFingerprint(analysis.EnergyMatrix(), 0, signal.name);
    }
}

TEST_P(FingerprintEquivalence, SameOnsetsAndCodesOnHandMadeEnergy) {
    equivalence::ScopedIsa isa(GetParam());
    // Onsets every 500 energy frames (125 onset frames) keep every band's time constant
    // growing for the whole length.
    EXPECT_GT(ExpectSameFingerprint(SteppedEnergy(400000, 500, 1.0f, 1u), 0, "steady onsets"),
              6000u);
    EXPECT_GT(ExpectSameFingerprint(SteppedEnergy(60000, 2900, 1.0f, 2u), 7, "sparse onsets"), 0u);
    EXPECT_GT(ExpectSameFingerprint(SteppedEnergy(60000, 700, 1e-40f, 3u), 0, "denormal energy"),
              0u);
    EXPECT_GT(ExpectSameFingerprint(SteppedEnergy(60000, 700, 1e37f, 4u), 0, "huge energy"), 0u);
    ExpectSameFingerprint(SteppedEnergy(60000, 900, 1.0f, 5u), -1, "negative offset");
    ExpectSameFingerprint(SteppedEnergy(60000, 900, 1.0f, 6u), 2000000, "large offset");
    ExpectSameFingerprint(matrix_f(8, 50000, 0.0f), 0, "silence");

    matrix_f special = SteppedEnergy(60000, 800, 1.0f, 7u);
    special(2, 10000) = std::numeric_limits<float>::infinity();
    special(5, 20000) = std::numeric_limits<float>::quiet_NaN();
    for (unsigned int c = 30000; c < 31000; ++c) special(6, c) = std::numeric_limits<float>::max();
    ExpectSameFingerprint(special, 0, "infinite, NaN and maximal energies");
}

TEST_P(FingerprintEquivalence, SameResultsAroundEnvelopeBoundaries) {
    equivalence::ScopedIsa isa(GetParam());
    // Fewer than 8 columns leave no envelope frame; then one per 4 columns.
    // 64 envelope frames are made at a time: 259 to 263 columns hold 63 or 64 of them.
    for (unsigned int cols :
         {0u,   1u,   7u,   8u,   11u,  12u,  15u,  35u,  36u,  37u,  40u,   259u,
          260u, 263u, 264u, 267u, 268u, 515u, 516u, 517u, 518u, 519u, 4099u, 4100u}) {
        ExpectSameFingerprint(SteppedEnergy(cols, 30, 1.0f, 8u + cols), 0,
                              std::to_string(cols) + " columns");
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, FingerprintEquivalence,
                         ::testing::ValuesIn(equivalence::SupportedIsas()),
                         [](const ::testing::TestParamInfo<simd::Isa>& info) {
                             return equivalence::IsaName(info.param);
                         });

}  // namespace
