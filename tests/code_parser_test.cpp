// The code string parser against the real pipeline: codes, per-band onsets (the two
// that end each band recovered from the hashes), wide times and malformed strings.
#include "match/code_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "code_text.h"
#include "codegen/base64.h"
#include "codegen/codegen.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/murmur_hash2.h"
#include "input/audio_buffer_input.h"
#include "match/onset_timing.h"
#include "test_signals.h"

namespace {

using match::CodeSet;
using match::CodeStringError;

// The onset frames that the pipeline itself finds in samples, per band, and the
// quantized times it gives them.
struct PipelineOnsets {
    std::vector<std::vector<unsigned int>> times;  // [band][onset]
};

PipelineOnsets OnsetsOf(const std::vector<float>& samples, int offset) {
    Whitening whitening(samples.data(), static_cast<unsigned int>(samples.size()));
    whitening.Compute();
    AudioBufferInput input;
    input.SetBuffer(whitening.WhitenedSamples(), whitening.SampleCount());
    SubbandAnalysis subband(&input);
    subband.Compute();
    Fingerprint fingerprint(&subband, offset);
    matrix_u onsets;
    unsigned int* counts = nullptr;
    fingerprint.adaptiveOnsets(345, onsets, counts);
    PipelineOnsets result;
    result.times.resize(8);
    for (int b = 0; b < 8; ++b) {
        for (unsigned int e = 0; e < counts[b]; ++e) {
            result.times[b].push_back(fingerprint.quantized_time_for_frame_absolute(onsets(b, e)));
        }
    }
    delete[] counts;
    return result;
}

// Every band holds the pipeline's onsets but its last two, with 6 codes each, and the
// codes regroup into exactly the pipeline's code sequence.
void ExpectMatchesPipeline(const std::vector<float>& samples, int offset) {
    const Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), offset);
    ASSERT_GE(codegen.CodeCount(), 3);
    const CodeSet set = match::ParseCodeString(codegen.CodeString());
    const PipelineOnsets pipeline = OnsetsOf(samples, offset);
    EXPECT_EQ(set.code_count, codegen.CodeCount());
    int bands_with_onsets = 0;
    for (int b = 0; b < 8; ++b) {
        const auto& expected = pipeline.times[b];
        const size_t kept = expected.size() > 2 ? expected.size() - 2 : 0;
        ASSERT_EQ(set.bands[b].size(), kept) << "band " << b;
        if (kept > 0) ++bands_with_onsets;
        for (size_t e = 0; e < kept; ++e) {
            EXPECT_EQ(set.bands[b][e].time, expected[e]) << "band " << b << " onset " << e;
            const int hashes = e + 1 == kept ? 1 : e + 2 == kept ? 3 : 6;
            EXPECT_EQ(set.bands[b][e].hash_count, hashes);
            for (int k = hashes; k < 6; ++k)
                EXPECT_EQ(set.bands[b][e].hashes[k], match::kFillerHash[b]);
        }
    }
    EXPECT_GE(bands_with_onsets, 6);
    // The two onsets that end each band come back from the hashes, each at its time or
    // (where the hashes fit both) one unit early.
    const auto timing = match::TimeOnsets(set);
    for (int b = 0; b < 8; ++b) {
        const auto& expected = pipeline.times[b];
        if (expected.size() < 4) continue;
        ASSERT_EQ(timing[b].ends.size(), 2u) << "band " << b;
        for (int i = 0; i < 2; ++i) {
            const unsigned int time = expected[expected.size() - 2 + i];
            EXPECT_TRUE(timing[b].ends[i] == time || timing[b].ends[i] + 1 == time)
                << "band " << b << " end " << i << ": " << timing[b].ends[i] << " for " << time;
        }
    }
    // Regrouped in pipeline order, the codes give the same code string back.
    EXPECT_EQ(Codegen::createCodeString(match::CodesOf(set)), codegen.CodeString());
}

TEST(CodeParser, FillerHashesAreTheHashesOfTheEmptyPair) {
    for (int b = 0; b < 8; ++b) {
        const unsigned char input[5] = {0, 0, 0, 0, static_cast<unsigned char>(b)};
        EXPECT_EQ(MurmurHash2(input, 5, 0x9ea5fa36u) & 0xFFFFFu, match::kFillerHash[b]) << b;
    }
    EXPECT_EQ(match::kFillerHash[1], 0x104bbu);
    EXPECT_EQ(match::kFillerHash[7], 0xc5928u);
}

TEST(CodeParser, RecoversThePipelinesOnsetsPerBand) {
    ExpectMatchesPipeline(test_signals::Music(40 * 11025, 7), 0);
    ExpectMatchesPipeline(test_signals::Music(12 * 11025, 8), 17);
}

// Start offsets of hours make every time wider than 5 hexadecimal digits; an offset
// chosen so that the times cross 2^20 mixes 5- and 6-digit times in one band.
TEST(CodeParser, RecoversWideTimes) {
    const auto samples = test_signals::Music(30 * 11025, 9);
    ExpectMatchesPipeline(samples, 30000);
    ExpectMatchesPipeline(samples, 24100);  // 2^20 units is 24117.248 s
    const Codegen wide(samples.data(), static_cast<unsigned int>(samples.size()), 24100);
    const CodeSet set = match::ParseCodeString(wide.CodeString());
    bool below = false, above = false;
    for (const auto& band : set.bands) {
        for (const auto& onset : band) {
            below = below || onset.time < (1u << 20);
            above = above || onset.time >= (1u << 20);
        }
    }
    EXPECT_TRUE(below && above);
}

// Far into a recording: across about 49865 s, where the rounded step count passes 2^31,
// with 7-digit times, and at the latest offset, with 8-digit times up to 2^32 - 32. The
// times are those of the start of the recording moved by the offset's own time (each
// rounded on its own, so within one unit), and still increase along each band.
TEST(CodeParser, RecoversTimesFarIntoARecording) {
    const auto samples = test_signals::Music(20 * 11025, 10);
    const unsigned int count = static_cast<unsigned int>(samples.size());
    const CodeSet at_start = match::ParseCodeString(Codegen(samples.data(), count, 0).CodeString());
    for (int offset : {49850, 49866, 1000000, Codegen::kMaxStartOffset}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        ExpectMatchesPipeline(samples, offset);
        const CodeSet later =
            match::ParseCodeString(Codegen(samples.data(), count, offset).CodeString());
        const int64_t shift = Fingerprint::QuantizedTimeAbsolute(0, offset);
        for (int b = 0; b < 8; ++b) {
            ASSERT_EQ(later.bands[b].size(), at_start.bands[b].size()) << "band " << b;
            for (size_t e = 0; e < later.bands[b].size(); ++e) {
                const int64_t moved = static_cast<int64_t>(later.bands[b][e].time) -
                                      static_cast<int64_t>(at_start.bands[b][e].time) - shift;
                EXPECT_LE(std::abs(moved), 1) << "band " << b << " onset " << e;
            }
        }
    }
}

// Hand-made codes: a band of 3 onsets (1 hash) and one of 4 (3 + 1), with times that
// read ambiguously without the runs of 6 (123456 + 00001... could also split as
// 12345 + 600001...).
TEST(CodeParser, GroupsHandMadeCodesIntoBands) {
    std::vector<FPCode> codes;
    auto add = [&](uint32_t time, std::vector<uint32_t> hashes, int band) {
        for (int k = 0; k < 6; ++k) {
            codes.emplace_back(
                time, k < static_cast<int>(hashes.size()) ? hashes[k] : match::kFillerHash[band]);
        }
    };
    add(0x123456, {0x11111}, 2);
    add(0x00001, {0x22222, 0x33333, 0x44444}, 5);
    add(0x600001, {0x55555}, 5);
    const std::string text = [&] {
        std::string t;
        char field[16];
        for (const auto& c : codes)
            snprintf(field, sizeof field, "%05x", c.quantized_time), t += field;
        for (const auto& c : codes) snprintf(field, sizeof field, "%05x", c.hash_code), t += field;
        return t;
    }();
    const auto parsed = match::ParseCodeText(text);
    ASSERT_EQ(parsed.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_TRUE(parsed[i] == codes[i]) << i;
    const CodeSet set = match::GroupCodes(parsed);
    ASSERT_EQ(set.bands[2].size(), 1u);
    ASSERT_EQ(set.bands[5].size(), 2u);
    EXPECT_EQ(set.OnsetCount(), 3);
    EXPECT_EQ(set.bands[2][0].time, 0x123456u);
    EXPECT_EQ(set.bands[5][0].hash_count, 3);
    EXPECT_EQ(set.bands[5][0].hashes[2], 0x44444u);
    EXPECT_EQ(set.bands[5][1].time, 0x600001u);
    EXPECT_EQ(set.bands[5][1].hash_count, 1);
    // The code string of these codes parses to the same bands.
    const CodeSet again = match::ParseCodeString(Codegen::createCodeString(codes));
    EXPECT_EQ(again.bands[5][1].hashes[0], 0x55555u);
}

TEST(CodeParser, EmptyCodeStringHasNoOnsets) {
    const CodeSet set = match::ParseCodeString("");
    EXPECT_EQ(set.OnsetCount(), 0);
    EXPECT_EQ(set.code_count, 0);
}

std::string Base64Of(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned int>(bytes.size()), true);
}

// Hex text of codes given as (time, hash) fields, 5 digits each.
std::string TextOf(const std::vector<std::pair<uint32_t, uint32_t>>& codes) {
    std::string times, hashes;
    char field[16];
    for (const auto& c : codes) {
        snprintf(field, sizeof field, "%05x", c.first);
        times += field;
        snprintf(field, sizeof field, "%05x", c.second);
        hashes += field;
    }
    return times + hashes;
}

std::vector<std::pair<uint32_t, uint32_t>> Onset(uint32_t time, int band, int real) {
    std::vector<std::pair<uint32_t, uint32_t>> codes;
    for (int k = 0; k < 6; ++k)
        codes.emplace_back(time, k < real ? 0x12345u + k : match::kFillerHash[band]);
    return codes;
}

template <typename... Parts>
std::vector<std::pair<uint32_t, uint32_t>> Join(Parts... parts) {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

TEST(CodeParser, MalformedStringsGiveClearErrors) {
    const std::string good = Codegen::compress(TextOf(Join(Onset(10, 3, 1))));
    ASSERT_NO_THROW(match::ParseCodeString(good));
    std::string swapped_order_text = TextOf(Join(Onset(10, 4, 1), Onset(20, 2, 1)));
    std::string changed_time = TextOf(Join(Onset(10, 4, 6), Onset(20, 4, 1)));
    changed_time[5] = '9';  // second code of the first onset gets another time
    const struct {
        const char* what;
        std::string code_string;
        const char* message;
    } cases[] = {
        {"character outside the alphabet", "eJ*" + good.substr(3), "bad base64: character 2"},
        {"standard base64 length cut", good.substr(0, good.size() - 3), "bad base64"},
        {"not zlib", Base64Of("hello, this is not a zlib stream"), "bad zlib: stream is corrupt"},
        {"zlib stream cut short", Base64Of(StreamOf(good).substr(0, 12)),
         "bad zlib: stream is truncated"},
        {"bytes after the stream", Base64Of(StreamOf(good) + "xx"), "bad zlib: bytes after"},
        {"not hexadecimal", Codegen::compress(std::string(60, 'g')), "bad hex: character 0"},
        {"upper-case hexadecimal", Codegen::compress("0000A" + std::string(59, '0')),
         "bad hex: character 4"},
        {"too short for one onset", Codegen::compress(std::string(55, '0')), "bad hex: 55 digits"},
        {"length not in fields", Codegen::compress(std::string(63, '0')),
         "count mismatch: the 63 digits"},
        {"codes not in onsets of 6",
         Codegen::compress(TextOf(Join(Onset(10, 3, 1), Onset(20, 3, 1))).substr(0, 50) +
                           std::string(50, '0')),
         "count mismatch"},
        {"one onset's codes with two times", Codegen::compress(changed_time), "count mismatch"},
        {"bands out of order", Codegen::compress(swapped_order_text),
         "bad structure: band 2 ends after band 4"},
        {"last onsets without fillers",
         Codegen::compress(TextOf(Join(Onset(10, 3, 1), Onset(30, 3, 6)))), "belong to no band"},
        {"next to last onset without fillers",
         Codegen::compress(TextOf(Join(Onset(10, 3, 6), Onset(30, 3, 1)))),
         "next to last onset of band 3"},
        {"times that do not increase",
         Codegen::compress(TextOf(Join(Onset(30, 3, 3), Onset(10, 3, 1)))), "do not increase"},
    };
    for (const auto& c : cases) {
        try {
            match::ParseCodeString(c.code_string);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const CodeStringError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.what << ": " << error.what();
        }
    }
}

// A long repetitive text that fits no split must fail quickly, not search for ever.
TEST(CodeParser, RepetitiveTextFailsFast) {
    EXPECT_THROW(match::ParseCodeText(std::string(5 * 2003, 'a')), CodeStringError);
}

}  // namespace
