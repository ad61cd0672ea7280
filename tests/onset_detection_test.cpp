// Onset detector tests on hand-made energy matrices.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "analysis/subband_analysis.h"
#include "fingerprint/fingerprint.h"

namespace {

// A subband analysis whose energy matrix is set directly.
class HandMadeEnergy : public SubbandAnalysis {
  public:
    explicit HandMadeEnergy(const matrix_f& e) : SubbandAnalysis(nullptr, 0) { energy = e; }
};

// Exposes the detector with its time-constant trace.
class TracedFingerprint : public Fingerprint {
  public:
    using Fingerprint::DetectOnsets;
    using Fingerprint::Fingerprint;
};

// Energy of `blocks` blocks of 4 energy frames; band b's level in block j is level(b, j).
matrix_f BlockEnergy(unsigned int blocks,
                     const std::function<float(unsigned int, unsigned int)>& level) {
    matrix_f e(8, 4 * blocks);
    for (unsigned int b = 0; b < 8; ++b)
        for (unsigned int c = 0; c < 4 * blocks; ++c) e(b, c) = level(b, c / 4);
    return e;
}

struct Onsets {
    int total = 0;
    matrix_u matrix;
    std::vector<std::vector<unsigned int>> rows;  // row b: the first count[b] cells
};

Onsets Detect(const matrix_f& energy, int target_spacing = 345) {
    HandMadeEnergy analysis(energy);
    Fingerprint fp(&analysis, 0);
    Onsets result;
    unsigned int* counts = nullptr;
    result.total = fp.adaptiveOnsets(target_spacing, result.matrix, counts);
    std::unique_ptr<unsigned int[]> owner(counts);
    EXPECT_EQ(result.matrix.size1(), 8u);
    for (unsigned int b = 0; b < 8; ++b) {
        EXPECT_LE(counts[b], result.matrix.size2());
        std::vector<unsigned int> row;
        for (unsigned int k = 0; k < counts[b]; ++k) row.push_back(result.matrix(b, k));
        result.rows.push_back(row);
    }
    return result;
}

using Rows = std::vector<std::vector<unsigned int>>;

Rows OnlyBand(unsigned int band, std::vector<unsigned int> frames) {
    Rows rows(8);
    rows[band] = frames;
    return rows;
}

TEST(OnsetEnvelopeWindow, MatchesTable) {
    const float expected[8] = {0.0f,
                               0.18825510144233704f,
                               0.6112604737281799f,
                               0.9504844546318054f,
                               0.9504844546318054f,
                               0.6112604737281799f,
                               0.18825510144233704f,
                               0.0f};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(Fingerprint::EnvelopeWindow(k), expected[k]) << k;
}

// The onset matrix has floor(cols / 4) - 1 columns, none below 8 energy frames. A strong
// rise right at the start never yields an onset in fewer than 36 energy frames.
TEST(OnsetDetection, ShortMatricesGiveNoOnsets) {
    for (unsigned int cols = 0; cols < 36; ++cols) {
        matrix_f e(8, cols);
        for (unsigned int b = 0; b < 8; ++b)
            for (unsigned int c = 0; c < cols; ++c) e(b, c) = c < 8 ? 0.0f : 1000.0f * c;
        const Onsets o = Detect(e);
        const unsigned int expected_frames = cols < 8 ? 0 : cols / 4 - 1;
        EXPECT_EQ(o.matrix.size2(), expected_frames) << cols;
        EXPECT_EQ(o.total, 0) << cols;
        EXPECT_EQ(o.rows, Rows(8)) << cols;
    }
}

TEST(OnsetDetection, AllZeroEnergyGivesNoOnsets) {
    const Onsets o = Detect(matrix_f(8, 4000, 0.0f));
    EXPECT_EQ(o.matrix.size2(), 999u);
    EXPECT_EQ(o.total, 0);
    EXPECT_EQ(o.rows, Rows(8));
}

// An energy step from 0 at block P keeps the band above its threshold for frames P - 1
// to P + 3; the onset is declared on the falling edge, at frame P + 4.
TEST(OnsetDetection, PulseTrainGivesOnsetsOnTheFallingEdge) {
    auto in = [](unsigned int j, std::vector<unsigned int> starts, unsigned int length) {
        for (unsigned int p : starts)
            if (j >= p && j < p + length) return true;
        return false;
    };
    const Onsets o = Detect(BlockEnergy(700, [&](unsigned int b, unsigned int j) {
        if (b == 2) return in(j, {100, 300, 500}, 40) ? 4.0f : 0.0f;
        if (b == 5) return in(j, {150, 400}, 60) ? 9.0f : 0.0f;
        return 0.0f;
    }));
    Rows expected(8);
    expected[2] = {104, 304, 504};
    expected[5] = {154, 404};
    EXPECT_EQ(o.rows, expected);
    EXPECT_EQ(o.total, 5);
}

// A staircase: a small step at block 200 and a much larger one `gap` blocks later.
TEST(OnsetDetection, OnsetsCloserThan128FramesMerge) {
    struct Case {
        unsigned int gap;
        std::vector<unsigned int> frames;
    };
    for (const Case& c : {Case{127, {331}}, Case{128, {204, 332}}}) {
        const Onsets o = Detect(BlockEnergy(600, [&](unsigned int b, unsigned int j) {
            if (b != 3 || j < 200) return 0.0f;
            return j < 200 + c.gap ? 1.0f : 100.0f;
        }));
        EXPECT_EQ(o.rows, OnlyBand(3, c.frames)) << c.gap;
        EXPECT_EQ(o.total, static_cast<int>(c.frames.size())) << c.gap;
    }
}

// Early in a band the threshold decays fast and a rise at block 10 leaves an onset near
// frame 43; the rise at block 100 replaces it, although 104 - 128 is negative.
TEST(OnsetDetection, OnsetBelowFrame128ReplacesEarlierOne) {
    auto level = [](unsigned int b, unsigned int j) {
        if (b != 1 || j < 10) return 0.0f;
        return j < 100 ? 1.0f : 100.0f;
    };
    const Onsets before = Detect(BlockEnergy(105, level));
    ASSERT_EQ(before.rows[1].size(), 1u);
    EXPECT_LT(before.rows[1][0], 100u);

    const Onsets o = Detect(BlockEnergy(400, level));
    EXPECT_EQ(o.rows, OnlyBand(1, {104}));
    EXPECT_EQ(o.total, 1);
}

// The step at block 200 keeps band 4 above through frame 203: with 204 frames (0 to
// 203) the rise never falls back and yields nothing; one frame more declares it.
TEST(OnsetDetection, RiseInTheLastFrameGivesNoOnset) {
    struct Case {
        unsigned int blocks;
        std::vector<unsigned int> frames;
    };
    for (const Case& c : {Case{205, {}}, Case{206, {204}}}) {
        const Onsets o = Detect(BlockEnergy(c.blocks, [](unsigned int b, unsigned int j) {
            return b == 4 && j >= 200 ? 1.0f : 0.0f;
        }));
        EXPECT_EQ(o.matrix.size2(), c.blocks - 1);
        EXPECT_EQ(o.rows, OnlyBand(4, c.frames)) << c.blocks;
    }
}

// Without onsets the time constant grows by one per frame for the first 345 frames and
// then shrinks by one per frame down to 1.
TEST(OnsetDetection, TimeConstantOfABandWithoutOnsets) {
    HandMadeEnergy analysis(matrix_f(8, 4 * 801, 0.0f));
    TracedFingerprint fp(&analysis, 0);
    matrix_u onsets;
    unsigned int* counts = nullptr;
    std::vector<double> tau;
    EXPECT_EQ(fp.DetectOnsets(345, onsets, counts, &tau), 0);
    delete[] counts;
    ASSERT_EQ(tau.size(), 800u * 8);
    for (unsigned int i = 0; i < 800; ++i) {
        double expected;
        if (i <= 344)
            expected = i + 2.0;
        else if (i <= 689)
            expected = 345.0 - (i - 345);
        else
            expected = 1.0;
        for (unsigned int b = 0; b < 8; ++b)
            ASSERT_EQ(tau[i * 8 + b], expected) << "frame " << i << " band " << b;
    }
}

// After an onset the band's count restarts, so the time constant grows again.
TEST(OnsetDetection, TimeConstantGrowsAgainAfterAnOnset) {
    HandMadeEnergy analysis(BlockEnergy(
        1001, [](unsigned int b, unsigned int j) { return b == 6 && j >= 600 ? 1.0f : 0.0f; }));
    TracedFingerprint fp(&analysis, 0);
    matrix_u onsets;
    unsigned int* counts = nullptr;
    std::vector<double> tau;
    EXPECT_EQ(fp.DetectOnsets(345, onsets, counts, &tau), 1);
    ASSERT_EQ(counts[6], 1u);
    EXPECT_EQ(onsets(6, 0), 604u);
    delete[] counts;
    // Until the onset the band followed the trajectory of a band without onsets.
    const double before_onset = tau[603 * 8 + 6];
    EXPECT_EQ(before_onset, 345.0 - (603 - 345));
    for (unsigned int i = 604; i < 1000; ++i) {
        const unsigned int since = i - 603;
        const double expected =
            since <= 345 ? before_onset + since : before_onset + 345 - (since - 345);
        ASSERT_EQ(tau[i * 8 + 6], expected) << i;
    }
}

// A bursty pseudo-random matrix of whole numbers (exact in float): the level of a band
// jumps at random about once per 85 energy frames, with a little noise on top.
matrix_f BurstyEnergy(unsigned int cols) {
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    matrix_f e(8, cols);
    for (unsigned int b = 0; b < 8; ++b) {
        uint32_t level = 0;
        for (unsigned int c = 0; c < cols; ++c) {
            if ((next() >> 24) < 3) level = next() >> 20;
            e(b, c) = static_cast<float>(level + (next() >> 26));
        }
    }
    return e;
}

// Onsets of the bursty matrix for two target spacings, checked against an independent
// model of the detector, together with the invariants: the result is the sum of the
// counts, rows increase by at least 128 frames, and a second call gives the same onsets.
TEST(OnsetDetection, BurstyEnergy) {
    const matrix_f e = BurstyEnergy(40000);
    const struct {
        int target_spacing;
        Rows rows;
    } cases[] = {
        {345,
         {
             {123,  292,  448,  890,  1018, 1193, 1490, 2116, 2766, 3076,
              3547, 3765, 4073, 5600, 6348, 7282, 7806, 8265, 9437, 9844},
             {48,   187,  362,  611,  759,  1129, 1389, 1845, 2095, 2945, 3474,
              3861, 4065, 4268, 5254, 5708, 6159, 6479, 6808, 7090, 9578},
             {306,  651,  857,  1364, 1582, 2188, 2477, 2918, 3430, 4870, 5732,
              5919, 6096, 6378, 7601, 7896, 8176, 8406, 8935, 9503, 9729},
             {99, 235, 376, 610, 1056, 1689, 2599, 3453, 3706, 4576, 4813, 5204, 5731, 6421, 7131,
              7614, 7891, 8726, 9791},
             {155, 389, 852, 1170, 1717, 2530, 2845, 3431, 4155, 4292, 4900, 6098, 6554, 7180, 8635,
              8854, 9320, 9869},
             {95, 322, 577, 1024, 1214, 2029, 2310, 2951, 3298, 3660, 4226, 4435, 5762, 6077, 6835,
              7981, 8211, 9591},
             {14,   179,  331,  518,  1182, 1636, 2395, 2538, 2668, 2905, 3267, 3560,
              4735, 5394, 5828, 6687, 7176, 7801, 8022, 8451, 8669, 9548, 9790},
             {107,  308,  468,  601,  736,  1078, 1526, 1982, 2745, 3171, 3399,
              3653, 5275, 5786, 6252, 6781, 6982, 7986, 8662, 8792, 9672, 9863},
         }},
        {60,
         {
             {123,  448,  889,  1018, 1192, 1761, 2116, 2278, 2433, 2862, 3076,
              3239, 3596, 4273, 4684, 4982, 5193, 5455, 5849, 6403, 6852, 7116,
              7282, 7523, 7806, 8128, 8287, 9014, 9183, 9437, 9624, 9844},
             {48,   759,  1129, 1389, 1568, 2094, 2348, 2642, 3537, 3861,
              4065, 4267, 4674, 5254, 5708, 6017, 6274, 6529, 6808, 7090,
              7501, 7927, 8305, 8436, 8689, 9096, 9367, 9578, 9971},
             {306,  651,  857,  1165, 1418, 1682, 1969, 2591, 2918, 3221,
              3617, 3926, 4870, 5240, 5444, 5734, 6378, 6627, 6830, 7188,
              7665, 8028, 8176, 8407, 8935, 9289, 9503, 9729, 9954},
             {99,   235,  610,  1056, 1689, 1922, 2286, 2818, 2955, 3139, 3269,
              3706, 4018, 4265, 4576, 4977, 5204, 5403, 6067, 6420, 6788, 7131,
              7360, 7614, 7891, 8399, 8530, 8726, 8903, 9252, 9549, 9791},
             {161,  513,  965,  1308, 1717, 1909, 2048, 2632, 2845, 3053, 3190, 3431,
              3832, 4155, 4292, 4609, 4767, 4900, 5366, 5600, 5751, 6132, 6654, 6919,
              7179, 7368, 7638, 7837, 8159, 8456, 8635, 8854, 9515, 9691, 9869},
             {95,   577,  709,  1214, 1732, 2143, 2310, 2731, 3018, 3336, 3660,
              4063, 4226, 4435, 4749, 5149, 5377, 5762, 6164, 6360, 6497, 6692,
              7174, 7624, 7800, 7981, 8210, 8342, 8474, 8965, 9439, 9591, 9967},
             {14,   331,  745,  1262, 1654, 2135, 2395, 2537, 2668, 2905, 3060,
              3364, 3636, 4004, 4270, 4501, 4855, 5103, 5515, 5877, 6243, 6687,
              7178, 7553, 8022, 8309, 8669, 9161, 9386, 9628, 9828, 9988},
             {107,  318,  746,  1078, 1332, 1542, 1745, 2013, 2168, 2355, 2745, 3399,
              3653, 4127, 4582, 4945, 5275, 5422, 5786, 6344, 6587, 6781, 6982, 7184,
              7393, 7730, 8090, 8480, 8662, 8792, 8937, 9086, 9279, 9674, 9985},
         }},
    };
    for (const auto& c : cases) {
        const Onsets first = Detect(e, c.target_spacing);
        EXPECT_EQ(first.matrix.size2(), 9999u);
        EXPECT_EQ(first.rows, c.rows) << c.target_spacing;
        int sum = 0;
        for (unsigned int b = 0; b < 8; ++b) {
            sum += static_cast<int>(first.rows[b].size());
            for (size_t k = 1; k < first.rows[b].size(); ++k)
                EXPECT_GE(first.rows[b][k], first.rows[b][k - 1] + 128) << b << " " << k;
        }
        EXPECT_EQ(first.total, sum);

        const Onsets second = Detect(e, c.target_spacing);
        EXPECT_EQ(second.total, first.total);
        EXPECT_EQ(second.rows, first.rows);
    }
}

}  // namespace
