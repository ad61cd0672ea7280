// Code hashing tests: quantizers, MurmurHash2 and the codes of hand-built onset rows.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/subband_analysis.h"
#include "codegen/codegen.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/murmur_hash2.h"

namespace {

constexpr unsigned int kSeed = 0x9ea5fa36;
const uint32_t kFiller[8] = {0xb2e4c, 0x104bb, 0xdd8bf, 0xfa86f,
                             0xacc02, 0xb85fe, 0x64b36, 0xc5928};

class HandMadeEnergy : public SubbandAnalysis {
  public:
    explicit HandMadeEnergy(const matrix_f& e) : SubbandAnalysis(nullptr, 0) { energy = e; }
};

// Codes of the onset rows given per band (at most 8 bands).
std::vector<FPCode> CodesOf(const std::vector<std::vector<unsigned int>>& rows, int offset) {
    size_t width = 1;
    for (const auto& r : rows) width = std::max(width, r.size());
    matrix_u onsets(8, width);
    unsigned int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (unsigned int b = 0; b < rows.size(); ++b) {
        counts[b] = static_cast<unsigned int>(rows[b].size());
        for (size_t k = 0; k < rows[b].size(); ++k) onsets(b, k) = rows[b][k];
    }
    Fingerprint fp(nullptr, offset);
    fp.ComputeCodes(onsets, counts);
    return fp.Codes();
}

uint32_t Hash5(unsigned int q1, unsigned int q2, unsigned int band) {
    const unsigned char key[5] = {
        static_cast<unsigned char>(q1), static_cast<unsigned char>(q1 >> 8),
        static_cast<unsigned char>(q2), static_cast<unsigned char>(q2 >> 8),
        static_cast<unsigned char>(band)};
    return MurmurHash2(key, 5, kSeed) & 0xFFFFF;
}

TEST(Quantization, FrameDelta) {
    Fingerprint fp(nullptr, 12345);  // the offset plays no part in intervals
    const struct {
        unsigned int frames, expected;
    } cases[] = {{0, 0},    {1, 0},    {7, 0},    {8, 1},     {100, 12},     {200, 25},
                 {350, 44}, {400, 50}, {600, 75}, {800, 100}, {65535, 8270}, {220531, 27829}};
    for (const auto& c : cases)
        EXPECT_EQ(fp.quantized_time_for_frame_delta(c.frames), c.expected) << c.frames;
}

TEST(Quantization, FrameAbsolute) {
    const struct {
        int offset;
        unsigned int frame, expected;
    } cases[] = {{0, 100, 12},
                 {0, 0, 0},
                 {10, 0, 434},
                 {10, 100, 447},
                 {-1, 100, 0},
                 {3, 0, 130},
                 {3, 200, 155},
                 {-1, 0, 0},
                 {1, 40695, 5179},
                 // The rounded step count passes 2^31 between these two.
                 {49865, 0, 2168043},
                 {49866, 0, 2168086},
                 {49866, 100, 2168099},
                 {1000000, 0, 43478261},
                 // The last frame of the longest signal at the latest offset Codegen takes.
                 {Codegen::kMaxStartOffset, Codegen::kMaxSamples / 32, 4294967256u}};
    for (const auto& c : cases) {
        Fingerprint fp(nullptr, c.offset);
        EXPECT_EQ(fp.quantized_time_for_frame_absolute(c.frame), c.expected)
            << c.frame << " at offset " << c.offset;
    }
}

// An absolute time before the start is 0 and one past 32 bits the largest a code holds;
// an interval beyond the int32 range of its step count saturates to the lowest value, as
// the x86-64 conversion does, and then wraps like a plain truncation of the negative
// result would.
TEST(Quantization, OutOfRangeValuesAreDefined) {
    const struct {
        int offset;
        unsigned int frame, expected;
    } absolute[] = {{0, UINT_MAX, 542005150u},
                    {INT_MAX, 0, UINT_MAX},
                    {INT_MIN, 0, 0},
                    {INT_MIN, UINT_MAX, 0},
                    {INT_MAX, UINT_MAX, UINT_MAX},
                    {Codegen::kMaxStartOffset + 1, Codegen::kMaxSamples / 32, UINT_MAX}};
    for (const auto& c : absolute) {
        Fingerprint fp(nullptr, c.offset);
        EXPECT_EQ(fp.quantized_time_for_frame_absolute(c.frame), c.expected)
            << c.frame << " at offset " << c.offset;
    }
    Fingerprint fp(nullptr, 0);
    EXPECT_EQ(fp.quantized_time_for_frame_delta(UINT_MAX), 4292799276u);
    // An offset near the end of the range still quantizes normally.
    Fingerprint late(nullptr, 49000);
    EXPECT_EQ(late.quantized_time_for_frame_absolute(0), 2130434u);
}

TEST(MurmurHash2, PublishedAlgorithmWithTheCodeSeed) {
    const unsigned char key[5] = {0x19, 0x00, 0x2c, 0x00, 0x05};
    EXPECT_EQ(MurmurHash2(key, 5, kSeed), 0x235656a7u);
}

TEST(MurmurHash2, IndependentOfAlignment) {
    const unsigned char key[7] = {0x4b, 0x00, 0x32, 0x00, 0x01, 0xfe, 0x80};
    unsigned char buffer[16];
    for (int len = 0; len <= 7; ++len) {
        const unsigned int aligned = MurmurHash2(key, len, kSeed);
        for (int shift = 1; shift < 4; ++shift) {
            std::memcpy(buffer + shift, key, len);
            EXPECT_EQ(MurmurHash2(buffer + shift, len, kSeed), aligned) << len << " " << shift;
        }
    }
}

TEST(CodeHashing, FillerHashOfEveryBand) {
    for (unsigned int b = 0; b < 8; ++b) EXPECT_EQ(Hash5(0, 0, b), kFiller[b]) << b;
    // Three onsets in each band: pair 0 and five fillers per band, bands in order.
    std::vector<std::vector<unsigned int>> rows(8, {0, 200, 400});
    const std::vector<FPCode> codes = CodesOf(rows, 0);
    ASSERT_EQ(codes.size(), 48u);
    for (unsigned int b = 0; b < 8; ++b) {
        EXPECT_EQ(codes[6 * b].hash_code, Hash5(25, 25, b)) << b;
        for (int p = 1; p < 6; ++p) EXPECT_EQ(codes[6 * b + p].hash_code, kFiller[b]) << b;
    }
}

TEST(CodeHashing, WorkedExample) {
    std::vector<std::vector<unsigned int>> rows(2);
    rows[1] = {0, 200, 600, 1000};
    const std::vector<FPCode> codes = CodesOf(rows, 3);
    const std::vector<FPCode> expected = {{130, 0x30aeb}, {130, 0xa972b}, {130, 0x5ed42},
                                          {130, 0x104bb}, {130, 0x104bb}, {130, 0x104bb},
                                          {155, 0xc5e9f}, {155, 0x104bb}, {155, 0x104bb},
                                          {155, 0x104bb}, {155, 0x104bb}, {155, 0x104bb}};
    ASSERT_EQ(codes.size(), expected.size());
    for (size_t k = 0; k < codes.size(); ++k) {
        EXPECT_EQ(codes[k].quantized_time, expected[k].quantized_time) << k;
        EXPECT_EQ(codes[k].hash_code, expected[k].hash_code) << std::hex << k;
    }
}

// m onsets give 6 (m - 2) codes, each onset's 6 codes carry its time, and the fillers
// are the unformed pairs near the end of the band: 5, 3 + 5, then 8 for any m >= 5.
TEST(CodeHashing, CodeCountsPerBand) {
    const struct {
        unsigned int m;
        size_t codes, fillers;
    } cases[] = {{0, 0, 0},  {1, 0, 0},  {2, 0, 0},  {3, 6, 5},
                 {4, 12, 8}, {5, 18, 8}, {6, 24, 8}, {9, 42, 8}};
    for (const auto& c : cases) {
        std::vector<std::vector<unsigned int>> rows(8);
        for (unsigned int k = 0; k < c.m; ++k) rows[6].push_back(130 * k + 17 * k * k);
        Fingerprint fp(nullptr, 0);
        const std::vector<FPCode> codes = CodesOf(rows, 0);
        ASSERT_EQ(codes.size(), c.codes) << c.m;
        size_t fillers = 0;
        for (size_t k = 0; k < codes.size(); ++k) {
            EXPECT_EQ(codes[k].quantized_time, fp.quantized_time_for_frame_absolute(rows[6][k / 6]))
                << c.m << " " << k;
            if (codes[k].hash_code == kFiller[6]) ++fillers;
        }
        EXPECT_EQ(fillers, c.fillers) << c.m;
    }
}

// The six pairs of an onset with four successors, in their order.
TEST(CodeHashing, PairsOfAnOnsetWithFourSuccessors) {
    std::vector<std::vector<unsigned int>> rows(4);
    rows[3] = {100, 108, 300, 700, 1500};
    const std::vector<FPCode> codes = CodesOf(rows, 0);
    ASSERT_EQ(codes.size(), 18u);
    Fingerprint fp(nullptr, 0);
    auto q = [&fp](unsigned int d) { return fp.quantized_time_for_frame_delta(d); };
    const uint32_t expected[6] = {Hash5(q(8), q(192), 3),    Hash5(q(8), q(592), 3),
                                  Hash5(q(200), q(400), 3),  Hash5(q(8), q(1392), 3),
                                  Hash5(q(200), q(1200), 3), Hash5(q(600), q(800), 3)};
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(codes[p].hash_code, expected[p]) << p;
        EXPECT_EQ(codes[p].quantized_time, 12u);
    }
}

TEST(CodeHashing, QuantizedIntervalEntersWithItsLow16Bits) {
    Fingerprint fp(nullptr, 0);
    const unsigned int long_gap = 600000;
    const unsigned int q = fp.quantized_time_for_frame_delta(long_gap);
    ASSERT_GE(q, 65536u);
    std::vector<std::vector<unsigned int>> rows(1);
    rows[0] = {0, long_gap, long_gap + 200};
    const std::vector<FPCode> codes = CodesOf(rows, 0);
    ASSERT_EQ(codes.size(), 6u);
    EXPECT_EQ(codes[0].hash_code, Hash5(q & 0xFFFF, 25, 0));
}

TEST(CodeHashing, HashesStayBelow2To20) {
    uint32_t state = 99;
    std::vector<std::vector<unsigned int>> rows(8);
    for (auto& row : rows) {
        unsigned int frame = 0;
        for (int k = 0; k < 60; ++k) {
            state = state * 1664525u + 1013904223u;
            frame += 128 + (state >> 20);
            row.push_back(frame);
        }
    }
    const std::vector<FPCode> codes = CodesOf(rows, 7);
    EXPECT_EQ(codes.size(), 8u * 6 * 58);
    bool high_bits_seen = false;
    for (const FPCode& c : codes) {
        EXPECT_LT(c.hash_code, 1048576u);
        high_bits_seen = high_bits_seen || c.hash_code >= 524288u;
    }
    EXPECT_TRUE(high_bits_seen);
}

// Compute runs the detector with target spacing 345 on the energy matrix and hashes
// its onsets: band 2 rises at blocks 100, 300 and 500 (onsets 104, 304, 504), band 5
// twice (too few for codes).
TEST(CodeHashing, ComputeHashesTheDetectedOnsets) {
    matrix_f e(8, 2800, 0.0f);
    for (unsigned int c = 0; c < e.size2(); ++c) {
        const unsigned int j = c / 4;
        for (unsigned int p : {100u, 300u, 500u})
            if (j >= p && j < p + 40) e(2, c) = 4.0f;
        for (unsigned int p : {150u, 400u})
            if (j >= p && j < p + 60) e(5, c) = 9.0f;
    }
    HandMadeEnergy analysis(e);
    Fingerprint fp(&analysis, 2);
    EXPECT_TRUE(fp.Codes().empty());
    fp.Compute();
    const std::vector<FPCode>& codes = fp.Codes();
    ASSERT_EQ(codes.size(), 6u);
    const unsigned int time = fp.quantized_time_for_frame_absolute(104);
    EXPECT_EQ(codes[0], FPCode(time, Hash5(25, 25, 2)));
    for (int p = 1; p < 6; ++p) EXPECT_EQ(codes[p], FPCode(time, kFiller[2])) << p;

    HandMadeEnergy silence(matrix_f(8, 2800, 0.0f));
    Fingerprint quiet(&silence, 0);
    quiet.Compute();
    EXPECT_TRUE(quiet.Codes().empty());
}

}  // namespace
