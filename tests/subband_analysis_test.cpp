// Subband filter bank tests: window table, modulation tables, frame counts, band
// selectivity, and a bit-exact comparison with the plain reference filter bank.
#include "analysis/subband_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "input/audio_buffer_input.h"
#include "reference/plain_subband_analysis.h"

namespace {

// Checks the filter bank's constant tables and then its output, mostly by comparing float bit
// patterns instead of allowing a tolerance. Synthetic tones and seeded noise go through Analyse,
// which runs SubbandAnalysis and returns its 8-row energy matrix, and through PlainEnergy, which
// does the same with the reference implementation. Remaining tests cover frame counts at the
// length limits, how tone energy spreads over the bands, which samples are read, and when. Results
// are available only after Compute, and the sample storage has to stay valid until then.
constexpr double kRate = 11025.0;
// Pi divided by 16, the angle step of the modulation tables; the tests multiply it by (2i + 1)(j -
// 4) for band i and column j.
constexpr double kPiOver16 = 0.19634954084936207;

// Comparing patterns is stricter than ==, which treats 0 and -0 as equal and never matches a NaN.
// memcpy is the well-defined way to get at the bits.
uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::vector<float> Tone(unsigned int count, double frequency, double amplitude = 0.5) {
    std::vector<float> out(count);
    // The phase is computed in double and narrowed only at the end, so long tones do not gather
    // float rounding error.
    for (unsigned int n = 0; n < count; ++n)
        out[n] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * n / kRate));
    return out;
}

std::vector<float> Noise(unsigned int count, uint32_t seed) {
    std::vector<float> out(count);
    uint32_t state = seed;
    for (unsigned int n = 0; n < count; ++n) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same sequence on every
        // platform.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^23 lie in [0, 2), and subtracting 1 gives [-1, 1). Such
        // values fit a float's 24-bit significand, so the conversion loses nothing.
        out[n] = static_cast<float>(static_cast<double>(state >> 8) / 8388608.0 - 1.0);
    }
    return out;
}

matrix_f Analyse(const std::vector<float>& x) {
    SubbandAnalysis analysis(x.data(), static_cast<unsigned int>(x.size()));
    analysis.Compute();
    // The matrix is returned by value and outlives the local analysis object.
    return analysis.EnergyMatrix();
}

// The energy matrix of the plain filter bank of the shared reference stages.
matrix_f PlainEnergy(const std::vector<float>& x) {
    reference::SubbandAnalysis plain(x.data(), static_cast<unsigned int>(x.size()));
    plain.Compute();
    return plain.EnergyMatrix();
}

void ExpectBitIdentical(const matrix_f& expected, const matrix_f& actual) {
    // Sizes are compared first because the loops index both matrices by the expected dimensions. A
    // failing ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(expected.size1(), actual.size1());
    ASSERT_EQ(expected.size2(), actual.size2());
    for (size_t i = 0; i < expected.size1(); ++i)
        for (size_t t = 0; t < expected.size2(); ++t)
            ASSERT_EQ(Bits(expected(i, t)), Bits(actual(i, t))) << "band " << i << " frame " << t;
}

TEST(SubbandWindow, AntisymmetryLargestEntryAndLastZero) {
    // Entries are mirrored around index 63: k = 0 pairs 64 with 62, and k = 62 pairs 126 with 0.
    // The partner has the opposite sign except at k = 15, 31 and 47, that is for the pairs 79/47,
    // 95/31 and 111/15. Index 127 has no partner and is checked separately.
    for (int k = 0; k <= 62; ++k) {
        bool plus = (k == 15 || k == 31 || k == 47);
        float expected = plus ? subband_window[62 - k] : -subband_window[62 - k];
        EXPECT_EQ(Bits(expected), Bits(subband_window[64 + k])) << "k = " << k;
    }
    EXPECT_EQ(subband_window[63], 0.035780907f);
    for (int n = 0; n < 128; ++n) {
        if (n != 63) {
            EXPECT_LT(std::fabs(subband_window[n]), subband_window[63]) << n;
        }
    }
    // A zero bit pattern means positive zero; -0 would fail.
    EXPECT_EQ(Bits(subband_window[127]), 0u);
    // Spot entries, including the sign changes at 16, 32 and 48.
    EXPECT_EQ(subband_window[0], 0.000000477f);
    EXPECT_EQ(subband_window[16], -0.000108242f);
    EXPECT_EQ(subband_window[32], -0.000868797f);
    EXPECT_EQ(subband_window[48], -0.001800537f);
    // Mirror partner of index 47, one of the three pairs that share a sign.
    EXPECT_EQ(subband_window[79], 0.003134727f);
}

TEST(SubbandModulation, KnownEntries) {
    // No samples are needed, and Compute is not called, because the constructor already fills both
    // tables.
    SubbandAnalysis analysis(nullptr, 0);
    const matrix_f& c = analysis.CosineModulation();
    const matrix_f& s = analysis.SineModulation();
    ASSERT_EQ(c.size1(), 8u);
    ASSERT_EQ(c.size2(), 16u);
    ASSERT_EQ(s.size1(), 8u);
    ASSERT_EQ(s.size2(), 16u);

    EXPECT_EQ(Bits(c(0, 3)), Bits(0.98078531f));
    EXPECT_EQ(Bits(s(0, 3)), Bits(-0.195090309f));
    // Band 1, column 0 has the product 3 * -4 = -12, and the cosine of -12 pi/16 is about -0.7071.
    EXPECT_EQ(Bits(c(1, 0)), Bits(-0.707106829f));
    for (unsigned int i = 0; i < 8; ++i) {
        // In column 4 the product is 0 for every band, which gives exactly 1 and positive 0.
        EXPECT_EQ(c(i, 4), 1.0f) << i;
        EXPECT_EQ(Bits(s(i, 4)), 0u) << i;
    }
}

TEST(SubbandModulation, NegativeProductsUseTheLargeUnsignedAngle) {
    // Taken as a 32-bit unsigned number, the product -1 becomes 4294967295. The added 2^32 steps
    // of pi/16 are 2^27 full turns, so the ideal cosine is unchanged, but the rounding error of
    // pi/16 is magnified enough to alter the last bits of the float. These tests pin that result:
    // 0.98078531 in the table against 0.980785251 for the small angle.
    SubbandAnalysis analysis(nullptr, 0);
    const matrix_f& c = analysis.CosineModulation();
    const matrix_f& s = analysis.SineModulation();

    // The small angle would round differently.
    EXPECT_NE(Bits(c(0, 3)), Bits(static_cast<float>(std::cos(-M_PI / 16))));
    EXPECT_EQ(Bits(static_cast<float>(std::cos(-M_PI / 16))), Bits(0.980785251f));
    EXPECT_NE(Bits(s(0, 3)), Bits(static_cast<float>(std::sin(-M_PI / 16))));
    EXPECT_NE(Bits(c(1, 0)), Bits(static_cast<float>(std::cos(-3 * M_PI / 4))));

    // Over the 64 entries with j < 4, 17 per table differ from the small-angle values,
    // and every entry is still within a couple of units of them.
    int cos_differ = 0, sin_differ = 0;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Here i and j are signed, so the product really is negative and the angle small,
            // unlike the one behind the table.
            double small = (2 * i + 1) * (j - 4) * kPiOver16;
            float cs = static_cast<float>(std::cos(small));
            float ss = static_cast<float>(std::sin(small));
            // Each table has 32 entries with j below 4. The exact number that differ is asserted
            // below, so a change in how the angle is formed is noticed even though every value
            // stays within 1e-6.
            if (Bits(c(i, j)) != Bits(cs)) ++cos_differ;
            if (Bits(s(i, j)) != Bits(ss)) ++sin_differ;
            EXPECT_NEAR(c(i, j), cs, 1e-6) << i << "," << j;
            EXPECT_NEAR(s(i, j), ss, 1e-6) << i << "," << j;
        }
        // Non-negative products are ordinary angles.
        for (int j = 4; j < 16; ++j) {
            double theta = (2 * i + 1) * (j - 4) * kPiOver16;
            // For products of 0 and above, signed and unsigned arithmetic agree, so bit equality
            // can be demanded.
            EXPECT_EQ(Bits(c(i, j)), Bits(static_cast<float>(std::cos(theta))));
            EXPECT_EQ(Bits(s(i, j)), Bits(static_cast<float>(std::sin(theta))));
        }
    }
    EXPECT_EQ(cos_differ, 17);
    EXPECT_EQ(sin_differ, 17);
}

TEST(SubbandAnalysis, FrameCounts) {
    struct Case {
        unsigned int samples;
        unsigned int frames;
    };
    // The counts follow (samples - 127) / 8 rounded down, and 0 below 127: 134 gives 7 / 8 = 0,
    // 135 gives 1, 143 gives 2 and 11025 gives 10898 / 8 = 1362. The lengths under 127 would
    // expose an unsigned subtraction that wraps to a huge count.
    const Case cases[] = {{0, 0},   {1, 0},   {100, 0}, {126, 0}, {127, 0},     {128, 0},
                          {134, 0}, {135, 1}, {142, 1}, {143, 2}, {11025, 1362}};
    for (const Case& c : cases) {
        std::vector<float> x = Noise(c.samples, 7);
        SubbandAnalysis analysis(x.data(), c.samples);
        analysis.Compute();
        EXPECT_EQ(analysis.FrameCount(), c.frames) << c.samples;
        matrix_f e = analysis.EnergyMatrix();
        // The matrix keeps its 8 rows even when there are no frames.
        EXPECT_EQ(e.size1(), 8u) << c.samples;
        EXPECT_EQ(e.size2(), c.frames) << c.samples;
    }
}

TEST(SubbandAnalysis, ZerosGiveExactZeros) {
    matrix_f e = Analyse(std::vector<float>(2000, 0.0f));
    ASSERT_EQ(e.size2(), 234u);
    for (size_t i = 0; i < e.size1(); ++i)
        for (size_t t = 0; t < e.size2(); ++t) ASSERT_EQ(Bits(e(i, t)), 0u);
}

TEST(SubbandAnalysis, MatchesReferenceBitForBit) {
    ExpectBitIdentical(PlainEnergy(Noise(11025, 1)), Analyse(Noise(11025, 1)));
    ExpectBitIdentical(PlainEnergy(Noise(3001, 99)), Analyse(Noise(3001, 99)));
    for (double f : {50.0, 440.0, 1000.0, 3333.3, 5400.0}) {
        std::vector<float> x = Tone(4000, f, 0.9);
        ExpectBitIdentical(PlainEnergy(x), Analyse(x));
    }
    // The shortest input that yields a frame, so exactly one column is compared.
    std::vector<float> x = Tone(135, 700.0);
    ExpectBitIdentical(PlainEnergy(x), Analyse(x));
}

TEST(SubbandAnalysis, BandCentreToneStaysInItsBand) {
    for (unsigned int band = 0; band < 8; ++band) {
        // Bands are kRate / 16 = 689.0625 Hz wide, which puts the centre of band 0 at 344.53 Hz
        // and that of band 7 at 5167.97 Hz.
        double frequency = (2 * band + 1) * kRate / 32.0;
        matrix_f e = Analyse(Tone(11025, frequency));
        double total[8] = {};
        for (unsigned int i = 0; i < 8; ++i)
            for (size_t t = 0; t < e.size2(); ++t) total[i] += e(i, t);
        // Stops on an empty or silent result, for which the relative limits below would mean
        // nothing.
        ASSERT_GT(total[band], 0.0);
        for (unsigned int i = 0; i < 8; ++i) {
            if (i != band) {
                EXPECT_LT(total[i], 1e-6 * total[band]) << "tone " << band << " band " << i;
            }
        }
    }
}

TEST(SubbandAnalysis, BandEdgeToneIsSharedByNeighbours) {
    // Twice the band width is the border between bands 1 and 2, so these two should receive nearly
    // equal energy and the other six less than a thousandth of it.
    matrix_f e = Analyse(Tone(11025, 2 * kRate / 16.0));  // 1378.125 Hz
    double total[8] = {};
    for (unsigned int i = 0; i < 8; ++i)
        for (size_t t = 0; t < e.size2(); ++t) total[i] += e(i, t);
    double ratio = total[1] / total[2];
    EXPECT_GT(ratio, 0.9);
    EXPECT_LT(ratio, 1.1);
    for (unsigned int i : {0u, 3u, 4u, 5u, 6u, 7u}) EXPECT_LT(total[i], 1e-3 * total[1]) << i;
}

TEST(SubbandAnalysis, EnergyMatrixIsACopy) {
    std::vector<float> x = Noise(500, 3);
    SubbandAnalysis analysis(x.data(), static_cast<unsigned int>(x.size()));
    analysis.Compute();
    matrix_f first = analysis.EnergyMatrix();
    const float original = first(2, 5);
    // Changes only the local matrix; if it shared storage with the analysis, the next EnergyMatrix
    // call would return -1 here.
    first(2, 5) = -1.0f;
    EXPECT_EQ(Bits(analysis.EnergyMatrix()(2, 5)), Bits(original));
}

TEST(SubbandAnalysis, SamplesPastTheLastFrameAreNeverRead) {
    // 174 samples: 5 frames, the last ending at sample 159; samples 160..173 are unused.
    std::vector<float> clean = Noise(174, 11);
    std::vector<float> poisoned = clean;
    for (size_t n = 160; n < poisoned.size(); ++n)
        poisoned[n] = std::numeric_limits<float>::quiet_NaN();
    // The unused tail now differs between the two inputs, zeros here and NaN there, so equal
    // results mean that it had no influence.
    for (size_t n = 160; n < clean.size(); ++n) clean[n] = 0.0f;
    matrix_f e = Analyse(poisoned);
    ASSERT_EQ(e.size2(), 5u);
    for (size_t i = 0; i < 8; ++i)
        for (size_t t = 0; t < 5; ++t) ASSERT_TRUE(std::isfinite(e(i, t)));
    ExpectBitIdentical(Analyse(clean), e);

    // The last sample of the last frame is read.
    poisoned[159] = std::numeric_limits<float>::quiet_NaN();
    // Frame 4 covers samples 32 to 159. NaN is a reliable probe because it survives even
    // multiplication by a zero weight, which would hide any finite value.
    EXPECT_TRUE(std::isnan(Analyse(poisoned)(0, 4)));
}

TEST(SubbandAnalysis, SourceConstructorReadsTheSourceSamples) {
    std::vector<float> x = Noise(2000, 21);
    AudioBufferInput input;
    // The source keeps its own copy of x, while the expected matrix below is computed from x
    // directly.
    input.SetBuffer(x.data(), static_cast<unsigned int>(x.size()));
    SubbandAnalysis from_source(&input);
    from_source.Compute();
    EXPECT_EQ(from_source.FrameCount(), 234u);
    ExpectBitIdentical(Analyse(x), from_source.EnergyMatrix());
}

TEST(SubbandAnalysis, SamplesAreBorrowedAndReadByCompute) {
    // The analysis is built while the storage holds zeros; had the constructor copied the samples,
    // the result would be all zero and not match the noise. Overwriting in place matters, since a
    // reallocation would leave the analysis with a dangling pointer.
    std::vector<float> x(1000, 0.0f);
    SubbandAnalysis analysis(x.data(), static_cast<unsigned int>(x.size()));
    const std::vector<float> noise = Noise(1000, 8);
    std::copy(noise.begin(), noise.end(), x.begin());  // same storage, new contents
    analysis.Compute();
    ExpectBitIdentical(Analyse(x), analysis.EnergyMatrix());
}

TEST(SubbandAnalysis, ComputeTwiceGivesTheSameResult) {
    std::vector<float> x = Noise(1000, 5);
    SubbandAnalysis analysis(x.data(), static_cast<unsigned int>(x.size()));
    analysis.Compute();
    matrix_f first = analysis.EnergyMatrix();
    // Would expose energies being added to the earlier ones or frames being appended. The first
    // matrix is a copy, so this second run cannot alter it.
    analysis.Compute();
    ExpectBitIdentical(first, analysis.EnergyMatrix());
}

}  // namespace
