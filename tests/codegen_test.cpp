#include "codegen/codegen.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "code_text.h"
#include "codegen/base64.h"
#include "codegen/codegen_stream.h"
#include "test_signals.h"

namespace {

constexpr unsigned int kRate = 11025;
// Quantised time units per second of offset (one unit is about 23 ms).
constexpr double kUnitsPerSecond = 1000.0 / 23.0;

struct DecodedCodes {
    std::vector<unsigned int> times;
    std::vector<unsigned int> hashes;
};

// Checks the code text of count codes whose times are all below 2^20 (5 digits each) and
// splits it into its two halves.
DecodedCodes Decode(const Codegen& codegen) {
    DecodedCodes out;
    const std::string text = CodeText(codegen.CodeString());
    const size_t count = static_cast<size_t>(codegen.CodeCount());
    EXPECT_EQ(text.size(), 10 * count);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (text.size() != 10 * count) return out;
    for (size_t i = 0; i < 2 * count; ++i) {
        const unsigned int value = std::stoul(text.substr(5 * i, 5), nullptr, 16);
        (i < count ? out.times : out.hashes).push_back(value);
    }
    return out;
}

// Properties every code list has: 6 codes per processed onset, all with the onset's time;
// times rise within a band and can fall back only where the next of the 8 bands begins.
void ExpectCodeStructure(const DecodedCodes& codes) {
    ASSERT_EQ(codes.times.size() % 6, 0u);
    int falls = 0;
    for (size_t i = 0; i < codes.times.size(); ++i) {
        if (i % 6 != 0) {
            EXPECT_EQ(codes.times[i], codes.times[i - 1]) << "code " << i;
        } else if (i > 0 && codes.times[i] < codes.times[i - 1]) {
            ++falls;
        }
    }
    EXPECT_LE(falls, 7);
    for (unsigned int hash : codes.hashes) EXPECT_LT(hash, 0x100000u);
}

TEST(Codegen, OneSampleAboveTheLimitThrowsBeforeReadingAnything) {
    // The buffer is far smaller than the count: only a check made before any stage runs
    // keeps this from reading out of bounds.
    std::vector<float> small(64, 0.25f);
    try {
        Codegen codegen(small.data(), Codegen::kMaxSamples + 1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File was too big\n");
    }
    EXPECT_THROW(Codegen(small.data(), 0xFFFFFFFFu, 0), std::runtime_error);
}

// A start offset whose code times 32 bits cannot hold is refused before any sample is
// read (the buffer is far smaller than the count), by the stream as by Codegen.
TEST(Codegen, StartOffsetsPastTheLatestAreRefused) {
    std::vector<float> small(64, 0.25f);
    for (int offset : {Codegen::kMaxStartOffset + 1, INT_MAX}) {
        try {
            Codegen codegen(small.data(), Codegen::kMaxSamples, offset);
            FAIL() << "no exception at " << offset;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Start offset too large\n");
        }
        EXPECT_THROW(CodegenStream stream(offset), std::runtime_error);
    }
    const std::vector<float> music = test_signals::Music(3 * kRate, 5u);
    for (int offset : {Codegen::kMaxStartOffset, INT_MIN}) {
        Codegen codegen(music.data(), static_cast<unsigned int>(music.size()), offset);
        EXPECT_GE(codegen.CodeCount(), 3) << offset;
    }
}

TEST(Codegen, ShortBuffersGiveNoCodes) {
    const std::vector<float> noise = test_signals::Noise(126);
    for (unsigned int count : {0u, 1u, 100u, 126u}) {
        SCOPED_TRACE(count);
        Codegen codegen(noise.data(), count, 0);
        EXPECT_EQ(codegen.CodeString(), "");
        EXPECT_EQ(codegen.CodeCount(), 0);
        EXPECT_DOUBLE_EQ(codegen.Version(), 4.12);
    }
}

TEST(Codegen, MusicGivesWellFormedCodes) {
    const unsigned int count = 30 * kRate;
    const std::vector<float> music = test_signals::Music(count);
    const std::vector<float> original = music;

    Codegen codegen(music.data(), count, 0);
    EXPECT_EQ(std::memcmp(music.data(), original.data(), count * sizeof(float)), 0)
        << "the caller's samples were changed";
    EXPECT_EQ(codegen.Version(), 4.12);

    ASSERT_GE(codegen.CodeCount(), 3);
    const std::string code_string = codegen.CodeString();
    EXPECT_EQ(code_string.substr(0, 2), "eJ");

    const DecodedCodes codes = Decode(codegen);
    ExpectCodeStructure(codes);
    for (unsigned int time : codes.times) {
        EXPECT_LE(time, static_cast<unsigned int>(30 * kUnitsPerSecond) + 1);
    }

    // CodeString hands out a copy.
    std::string copy = codegen.CodeString();
    copy[0] = 'X';
    copy += "tail";
    EXPECT_EQ(codegen.CodeString(), code_string);

    // The same samples always give the same codes.
    Codegen again(music.data(), count, 0);
    EXPECT_EQ(again.CodeString(), code_string);
    EXPECT_EQ(again.CodeCount(), codegen.CodeCount());
}

TEST(Codegen, StartOffsetShiftsTimesOnly) {
    const unsigned int count = 20 * kRate;
    const std::vector<float> music = test_signals::Music(count, 77u);
    Codegen at_start(music.data(), count, 0);
    Codegen later(music.data(), count, 100);

    ASSERT_GE(at_start.CodeCount(), 3);
    ASSERT_EQ(later.CodeCount(), at_start.CodeCount());
    const DecodedCodes a = Decode(at_start);
    const DecodedCodes b = Decode(later);
    ASSERT_EQ(a.times.size(), b.times.size());
    EXPECT_EQ(a.hashes, b.hashes);
    // 100 s are 4347.8 units; each time is rounded on its own, so the shift varies by one.
    for (size_t i = 0; i < a.times.size(); ++i) {
        const unsigned int shift = b.times[i] - a.times[i];
        EXPECT_TRUE(shift == 4347u || shift == 4348u) << "code " << i << ": " << shift;
    }
}

TEST(Codegen, MusicAfterLongSilenceStillGivesCodes) {
    // Far longer than the smoothed autocorrelation of the whitening takes to decay to
    // exactly zero, so the predictor must cope with a zero prediction error.
    const unsigned int silence = 7300000;
    const unsigned int signal = 20 * kRate;
    std::vector<float> samples(silence, 0.0f);
    const std::vector<float> music = test_signals::Music(signal, 5u);
    samples.insert(samples.end(), music.begin(), music.end());

    Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), 0);
    ASSERT_GE(codegen.CodeCount(), 3);
    const DecodedCodes codes = Decode(codegen);
    ExpectCodeStructure(codes);
    // The analysis window of the filter bank reaches 128 samples ahead, so an onset can be
    // placed a fraction of a unit before the first sample of the music.
    const double silence_units = silence / static_cast<double>(kRate) * kUnitsPerSecond;
    for (unsigned int time : codes.times) {
        EXPECT_GE(time + 1.0, silence_units);
    }
}

TEST(Codegen, AcceptsExactlyTheLargestBuffer) {
    // 10 s of music repeated up to the limit of 66977792 samples (about 101 minutes).
    const unsigned int count = Codegen::kMaxSamples;
    ASSERT_EQ(count, 66977792u);
    const std::vector<float> period = test_signals::Music(10 * kRate, 11u);
    std::vector<float> samples(count);
    for (unsigned int i = 0; i < count; ++i) samples[i] = period[i % period.size()];

    Codegen codegen(samples.data(), count, 0);
    ASSERT_GE(codegen.CodeCount(), 3);
    const DecodedCodes codes = Decode(codegen);
    ExpectCodeStructure(codes);
    // The signal repeats to the end, so onsets are found up to its last period: the whole
    // buffer was analysed, not some shorter prefix of it.
    unsigned int latest = 0;
    for (unsigned int time : codes.times) latest = std::max(latest, time);
    EXPECT_GE(latest, (count / static_cast<double>(kRate) - 10.0) * kUnitsPerSecond);
    EXPECT_LE(latest, count / static_cast<double>(kRate) * kUnitsPerSecond + 1.0);
}

}  // namespace
