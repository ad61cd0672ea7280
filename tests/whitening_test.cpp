// Whitening: the block schedule, the carried state, the join between blocks, the
// guard for long digital silence, and bit-exact agreement with the plain reference.
#include "analysis/whitening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "input/audio_buffer_input.h"
#include "reference/plain_whitening.h"
#include "test_signals.h"

namespace {

constexpr int P = 40;

// Reads the protected working state.
class Inspected : public Whitening {
  public:
    using Whitening::Whitening;
    const float* R() const { return autocorrelation; }
    const float* H() const { return history; }
    const float* A() const { return coefficients; }
    int Order() const { return order; }
};

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// The plain whitening of the shared reference stages, over the whole input.
std::vector<float> PlainWhitening(const std::vector<float>& x) {
    reference::Whitening plain(x.data(), static_cast<unsigned int>(x.size()));
    plain.Compute();
    return std::vector<float>(plain.WhitenedSamples(), plain.WhitenedSamples() + x.size());
}

std::vector<float> Whiten(const std::vector<float>& x) {
    Whitening w(x.data(), static_cast<unsigned int>(x.size()));
    w.Compute();
    return std::vector<float>(w.WhitenedSamples(), w.WhitenedSamples() + x.size());
}

TEST(WhiteningTest, InitialState) {
    const std::vector<float> x = test_signals::Noise(100);
    Inspected w(x.data(), 100);
    EXPECT_EQ(w.Order(), 40);
    EXPECT_EQ(w.SampleCount(), 100u);
    EXPECT_EQ(w.R()[0], 0.001f);
    for (int i = 1; i <= P; ++i) EXPECT_EQ(w.R()[i], 0.0f) << i;
    for (int i = 0; i < P; ++i) EXPECT_EQ(w.H()[i], 0.0f) << i;
}

TEST(WhiteningTest, EmptyInputRunsNoBlock) {
    Inspected w(nullptr, 0);
    w.Compute();
    EXPECT_EQ(w.SampleCount(), 0u);
    EXPECT_EQ(w.R()[0], 0.001f);  // not even decayed: no block ran
}

TEST(WhiteningTest, SingleSampleRunsOneEmptyBlock) {
    const float x[] = {0.75f};
    Inspected w(x, 1);
    w.Compute();
    EXPECT_EQ(w.R()[0], 0.000875000027f);
    for (int i = 1; i <= P; ++i) EXPECT_EQ(w.R()[i], 0.0f) << i;
    for (int m = 0; m <= P; ++m) EXPECT_EQ(w.H()[m], 0.0f) << m;  // all before the input
    EXPECT_EQ(w.WhitenedSamples()[0], 0.0f);                      // the unfiltered last sample
}

// The history after Compute shows where the last block ended: it holds the 41 inputs
// ending one before that block's end, or zero where that lies before the input.
TEST(WhiteningTest, LastBlockIsOneSampleShortOfTheRemainder) {
    struct Case {
        unsigned int n;
        int last_block_end;  // one past the last filtered sample
    };
    const Case cases[] = {{1, 0},         {25, 24},       {41, 40},       {42, 41},
                          {10000, 9999},  {10001, 10000}, {10002, 10001}, {20000, 19999},
                          {20001, 20000}, {30000, 29999}};
    for (const Case& c : cases) {
        const std::vector<float> x = test_signals::Noise(c.n, 0.5f, 77u + c.n);
        Inspected w(x.data(), c.n);
        w.Compute();
        for (int m = 0; m <= P; ++m) {
            const int index = c.last_block_end - 1 - P + m;
            const float expected = index >= 0 ? x[index] : 0.0f;
            EXPECT_EQ(Bits(w.H()[m]), Bits(expected)) << "N " << c.n << " m " << m;
        }
        EXPECT_EQ(w.WhitenedSamples()[c.n - 1], 0.0f) << "N " << c.n;
    }
}

TEST(WhiteningTest, EmptySecondBlockOnlyDecaysTheAutocorrelation) {
    // N = 10001: blocks (0, 10000) and (10000, 0).
    const std::vector<float> x = test_signals::Music(10001);
    Inspected whole(x.data(), 10001);
    whole.Compute();
    Inspected first_only(x.data(), 10001);
    first_only.ComputeBlock(0, 10000);
    for (int i = 0; i <= P; ++i) {
        const float r = first_only.R()[i];
        const float decayed = r + (0.0f - r) * 0.125f;
        EXPECT_EQ(Bits(whole.R()[i]), Bits(decayed)) << i;
    }
    EXPECT_EQ(
        std::memcmp(whole.WhitenedSamples(), first_only.WhitenedSamples(), 10000 * sizeof(float)),
        0);
    EXPECT_EQ(whole.WhitenedSamples()[10000], 0.0f);
}

TEST(WhiteningTest, FirstOutputEqualsFirstInput) {
    for (unsigned int n : {2u, 50u, 10000u, 25000u}) {
        const std::vector<float> x = test_signals::Music(n, 5u + n);
        EXPECT_EQ(Bits(Whiten(x)[0]), Bits(x[0])) << n;
    }
}

TEST(WhiteningTest, SilenceStaysSilent) {
    const std::vector<float> x(25000, 0.0f);
    Inspected w(x.data(), 25000);
    w.Compute();
    for (int i = 1; i <= P; ++i) EXPECT_EQ(w.A()[i], 0.0f) << i;
    for (unsigned int i = 0; i < 25000; ++i) {
        ASSERT_EQ(Bits(w.WhitenedSamples()[i]), 0u) << i;
    }
}

// N = 10002: blocks (0, 10000) and (10000, 1). Output 10000 is the first sample of the
// second block; its lag j reads the history, which is the sample j + 1 back.
TEST(WhiteningTest, BlockJoinReadsHistoryOneSampleFurtherBack) {
    const std::vector<float> x = test_signals::Noise(10002, 0.5f, 4242u);
    Inspected w(x.data(), 10002);
    w.Compute();
    const float* a = w.A();  // the second block's coefficients
    float joined = x[10000];
    float contiguous = x[10000];
    for (int j = 1; j <= P; ++j) {
        const float with_history = a[j] * x[9999 - j];
        joined = joined - with_history;
        const float without_gap = a[j] * x[10000 - j];
        contiguous = contiguous - without_gap;
    }
    EXPECT_EQ(Bits(w.WhitenedSamples()[10000]), Bits(joined));
    EXPECT_NE(Bits(w.WhitenedSamples()[10000]), Bits(contiguous));
    EXPECT_EQ(w.WhitenedSamples()[10001], 0.0f);
}

TEST(WhiteningTest, MatchesPlainReferenceBitForBit) {
    struct Input {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<Input> inputs;
    for (unsigned int n : {2u, 41u, 42u, 43u, 9999u, 10000u, 10001u, 10041u, 19999u, 20000u, 20001u,
                           30040u, 45678u}) {
        inputs.push_back({"noise", test_signals::Noise(n, 0.8f, 1000u + n)});
        inputs.push_back({"music", test_signals::Music(n, 2000u + n)});
    }
    inputs.push_back({"tone", test_signals::Tone(31234, 440.0)});
    inputs.push_back({"low tone", test_signals::Tone(20001, 60.0, 0.9f)});
    for (const Input& input : inputs) {
        const std::vector<float> expected = PlainWhitening(input.samples);
        const std::vector<float> actual = Whiten(input.samples);
        size_t first_difference = expected.size();
        for (size_t i = 0; i < expected.size(); ++i) {
            if (Bits(expected[i]) != Bits(actual[i])) {
                first_difference = i;
                break;
            }
        }
        EXPECT_EQ(first_difference, expected.size())
            << input.name << " of " << input.samples.size() << " samples";
    }
}

TEST(WhiteningTest, SourceConstructorReadsTheSourceSamples) {
    const std::vector<float> x = test_signals::Music(12345);
    AudioBufferInput source;
    source.SetBuffer(x.data(), 12345);
    Whitening w(&source);
    w.Compute();
    ASSERT_EQ(w.SampleCount(), 12345u);
    EXPECT_EQ(std::memcmp(w.WhitenedSamples(), Whiten(x).data(), 12345 * sizeof(float)), 0);
}

// After hundreds of blocks of digital silence the smoothed autocorrelation decays into
// the subnormal range, where the prediction error can underflow to zero. The output
// must stay finite, and the predictor must work again once a signal returns.
TEST(WhiteningTest, LongSilenceLeavesOutputFiniteAndPredictorWorking) {
    const unsigned int kSilentBlocks = 760;
    const unsigned int signal = 30000;
    struct Case {
        const char* name;
        unsigned int lead;  // signal before the silence
    };
    for (const Case& c : {Case{"silence first", 0u}, Case{"signal, silence", 30000u}}) {
        std::vector<float> x = test_signals::Music(c.lead, 11u);
        const size_t silence_end = c.lead + kSilentBlocks * 10000u;
        x.resize(silence_end, 0.0f);
        const std::vector<float> tail = test_signals::Music(signal, 12u);
        x.insert(x.end(), tail.begin(), tail.end());

        Inspected w(x.data(), static_cast<unsigned int>(x.size()));
        w.Compute();
        const float* y = w.WhitenedSamples();
        size_t non_finite = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            if (!std::isfinite(y[i])) ++non_finite;
        }
        EXPECT_EQ(non_finite, 0u) << c.name;
        size_t changed = 0;
        for (size_t i = silence_end; i + 1 < x.size(); ++i) {
            if (y[i] != x[i]) ++changed;
        }
        EXPECT_GT(changed, signal / 2) << c.name;
        for (int i = 1; i <= P; ++i) EXPECT_TRUE(std::isfinite(w.A()[i])) << c.name << " " << i;
    }
}

}  // namespace
