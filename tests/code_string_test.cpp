#include "codegen/code_string.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "code_text.h"
#include "codegen/base64.h"
#include "codegen/codegen.h"
#include "test_signals.h"

namespace {

// The code text written independently with printf formatting.
std::string ExpectedText(const std::vector<FPCode>& codes) {
    std::string text;
    char field[16];
    for (const FPCode& c : codes) {
        std::snprintf(field, sizeof field, "%05x", static_cast<unsigned int>(c.quantized_time));
        text += field;
    }
    for (const FPCode& c : codes) {
        std::snprintf(field, sizeof field, "%05x", static_cast<unsigned int>(c.hash_code));
        text += field;
    }
    return text;
}

TEST(CodeString, ThreeCodeExample) {
    const std::vector<FPCode> codes = {{0x1, 0x12345}, {0x2a, 0xfffff}, {0x100, 0x0}};
    const std::string code_string = Codegen::createCodeString(codes);

    ASSERT_GE(code_string.size(), 2u);
    EXPECT_EQ(code_string.substr(0, 2), "eJ");
    EXPECT_EQ(code_string.find_first_not_of(std::string(url_safe_alphabet) + "="),
              std::string::npos);

    const std::string stream = StreamOf(code_string);
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x9C);
    EXPECT_EQ(Inflate(stream), "000010002a0010012345fffff00000");
}

TEST(CodeString, StreamIsZlibAtTheDefaultLevel) {
    // zlib's one-shot compress uses the same level, window, memory level and strategy,
    // so its bytes must be the bytes inside the code string.
    const std::string text = "000010002a0010012345fffff00000";
    uLongf size = compressBound(text.size());
    std::vector<unsigned char> expected(size);
    ASSERT_EQ(::compress(expected.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                         text.size()),
              Z_OK);
    EXPECT_EQ(Codegen::compress(text), base64_encode(expected.data(), size, true));
}

TEST(CodeString, FewerThanThreeCodesGiveNothing) {
    std::vector<FPCode> codes;
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(Codegen::createCodeString(codes), "") << n << " codes";
        codes.emplace_back(7u * n, 0xabcdeu);
    }
    EXPECT_NE(Codegen::createCodeString(codes), "");
}

TEST(CodeString, WideTimeKeepsAllDigitsWithoutShiftingLaterFields) {
    const std::vector<FPCode> codes = {{1193046, 0x00001}, {2, 0xabcde}, {0xfffff, 0x10}};
    EXPECT_EQ(CodeText(Codegen::createCodeString(codes)),
              "123456"
              "00002"
              "fffff"
              "00001"
              "abcde"
              "00010");
    const std::vector<FPCode> widest = {{0xffffffffu, 0}, {0x100000, 1}, {0, 2}};
    EXPECT_EQ(CodeText(Codegen::createCodeString(widest)),
              "ffffffff"
              "100000"
              "00000"
              "00000"
              "00001"
              "00002");
}

TEST(CodeString, ManyCodesInVectorOrderWithDuplicates) {
    test_signals::Lcg lcg(7u);
    std::vector<FPCode> codes;
    for (int i = 0; i < 5000; ++i) {
        codes.emplace_back(lcg.Next() % 0x100000u, lcg.Next() & 0xfffffu);
        if (i % 100 == 0) codes.push_back(codes.back());  // equal codes are all written
    }
    codes.emplace_back(0u, 0u);
    const std::string text = CodeText(Codegen::createCodeString(codes));
    EXPECT_EQ(text.size(), 10 * codes.size());
    EXPECT_EQ(text, ExpectedText(codes));
}

// Codes kept per onset (a time, 6 hashes) in several parts, empty ones and times of every
// width among them, give the text of the same codes in one list.
TEST(CodeString, OnsetPartsGiveTheTextOfTheirCodesJoined) {
    test_signals::Lcg lcg(11u);
    const uint32_t widths[] = {0x100000u, 0x1000000u, 0xffffffffu};
    std::vector<uint32_t> times[4], hashes[4];
    std::vector<FPCode> codes;
    for (int p : {0, 2, 3}) {
        for (int e = 0; e < 40 * (p + 1); ++e) {
            const uint32_t time = e == 0 ? 0xffffffffu : lcg.Next() % widths[e % 3];
            times[p].push_back(time);
            for (int k = 0; k < 6; ++k) {
                hashes[p].push_back(lcg.Next() & 0xfffffu);
                codes.emplace_back(time, hashes[p].back());
            }
        }
    }
    EXPECT_EQ(WriteOnsetCodeText(times, hashes, 4), WriteCodeText(codes));
    EXPECT_EQ(WriteOnsetCodeText(times, hashes, 1),
              WriteCodeText(std::vector<FPCode>(codes.begin(), codes.begin() + 240)));
    EXPECT_EQ(WriteOnsetCodeText(times, hashes, 0), "");
}

TEST(CodeString, CompressRoundTripsShortAndIncompressibleTexts) {
    // Below 13 bytes twice the length is less than the zlib stream can need; random bytes
    // give deflate its worst case. Every stream must be complete and inflate back.
    test_signals::Lcg lcg(3u);
    for (unsigned int length = 0; length <= 64; ++length) {
        std::string text;
        for (unsigned int i = 0; i < length; ++i) text += static_cast<char>(lcg.Next() >> 24);
        SCOPED_TRACE(length);
        const std::string code_string = Codegen::compress(text);
        EXPECT_EQ(code_string.substr(0, 2), "eJ");
        EXPECT_EQ(CodeText(code_string), text);
    }
    std::string large;
    for (int i = 0; i < 100000; ++i) large += static_cast<char>(lcg.Next() >> 24);
    EXPECT_EQ(CodeText(Codegen::compress(large)), large);
}

// The message of the CodeStringError that reading code_string gives; "" when it reads.
std::string ReadError(const std::string& code_string) {
    try {
        InflateCodeString(code_string);
    } catch (const CodeStringError& error) {
        return error.what();
    }
    return "";
}

std::string UrlSafe(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned int>(bytes.size()), true);
}

TEST(CodeStringReader, ReadsBackWhatThePipelineWrites) {
    // Each signal family, early and far into a recording (times of 6 digits): the text
    // read is the one an independent inflate gives, its codes are as many as the pipeline
    // counted, and writing them again gives the same bytes.
    const unsigned int count = 12 * 11025;
    const struct {
        const char* name;
        std::vector<float> samples;
    } signals[] = {
        {"noise", test_signals::Noise(count)},
        {"tone", test_signals::Tone(count, 440.0)},
        {"music", test_signals::Music(count)},
    };
    for (const auto& signal : signals) {
        for (int offset : {0, 30000}) {
            SCOPED_TRACE(std::string(signal.name) + " at " + std::to_string(offset) + " s");
            const Codegen codegen(signal.samples.data(), count, offset);
            const std::string code_string = codegen.CodeString();
            ASSERT_GE(codegen.CodeCount(), 3);
            const std::string text = InflateCodeString(code_string);
            EXPECT_EQ(text, CodeText(code_string));
            const std::vector<FPCode> codes = ParseCodeText(text);
            EXPECT_EQ(codes.size(), static_cast<size_t>(codegen.CodeCount()));
            EXPECT_EQ(WriteCodeText(codes), text);
            EXPECT_EQ(Codegen::createCodeString(codes), code_string);
            if (offset > 0) {
                EXPECT_EQ(text.size(), 11 * codes.size());
            }
        }
    }
}

TEST(CodeStringReader, ReadsHandMadeCodesOfEveryTimeWidth) {
    // Runs of 6 codes per onset, times of 5 to 8 digits side by side.
    std::vector<FPCode> codes;
    const uint32_t times[] = {0x0, 0xfffff, 0x100000, 0x2345678, 0xffffffffu};
    for (uint32_t time : times) {
        for (uint32_t k = 0; k < 6; ++k) codes.emplace_back(time, (time ^ (k * 0x3a3a1)) & 0xfffff);
    }
    const std::string code_string = Codegen::createCodeString(codes);
    const std::string text = InflateCodeString(code_string);
    EXPECT_EQ(text.size(), 6 * (5 + 5 + 6 + 7 + 8) + 5 * codes.size());
    const std::vector<FPCode> back = ParseCodeText(text);
    ASSERT_EQ(back.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_TRUE(back[i] == codes[i]) << i;
}

TEST(CodeStringReader, OnlyTheUrlSafeAlphabetIsRead) {
    // Every byte value in place of the third character of a valid code string: the
    // URL-safe alphabet passes the base64 check (the zlib stream may then be bad), every
    // other byte, "+" and "/" of the standard alphabet included, is refused there.
    const std::string good = Codegen::compress("000010002a0010012345fffff00000");
    ASSERT_EQ(ReadError(good), "");
    const std::string alphabet = url_safe_alphabet;
    for (int byte = 0; byte < 256; ++byte) {
        std::string changed = good;
        changed[2] = static_cast<char>(byte);
        const std::string error = ReadError(changed);
        if (alphabet.find(static_cast<char>(byte)) != std::string::npos && byte != 0) {
            EXPECT_EQ(error.find("bad base64"), std::string::npos) << byte << ": " << error;
        } else if (byte == '=') {
            EXPECT_EQ(error, "bad base64: character 2 is padding before the end");
        } else {
            EXPECT_EQ(error,
                      "bad base64: character 2 is not in the URL-safe alphabet (A-Z, a-z, 0-9, "
                      "- and _)")
                << byte;
        }
    }
}

TEST(CodeStringReader, MalformedCodeStringsGiveTheirReason) {
    // A text whose code string has both "-" and "_", so that its standard-alphabet twin
    // differs from it.
    const std::string text = "0a0b0c0d0e0f1a1b1c1d1e1f2a2b2c2d2e2f3a3b3c3d3e3f";
    const std::string good = Codegen::compress(text);
    const std::string stream = StreamOf(good);
    std::string standard = base64_encode(reinterpret_cast<const unsigned char*>(stream.data()),
                                         static_cast<unsigned int>(stream.size()), false);
    const size_t first_standard = standard.find_first_of("+/");
    ASSERT_NE(first_standard, std::string::npos) << good;
    ASSERT_EQ(good.back(), '=') << "the cases below need a padded code string";
    std::string bad_checksum = stream;
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    const struct {
        const char* what;
        std::string code_string;
        std::string message;
    } cases[] = {
        {"standard alphabet", standard,
         "bad base64: character " + std::to_string(first_standard) + " is not in the URL-safe"},
        {"padding left out", good.substr(0, good.find('=')), "bad base64: length "},
        {"one character cut", good.substr(0, good.size() - 1),
         "bad base64: length " + std::to_string(good.size() - 1) + " is not a multiple of 4"},
        {"padding in the middle", good.substr(0, 4) + "=" + good.substr(5),
         "bad base64: character 4 is padding before the end"},
        {"three padding characters", "A===", "bad base64: character 1 is padding"},
        {"only padding", "====", "bad base64: character 0 is padding"},
        {"a line feed", good.substr(0, good.size() - 4) + "\n" + good.substr(good.size() - 3),
         "bad base64: character " + std::to_string(good.size() - 4) + " is not in"},
        {"nothing", "", "bad zlib: stream is truncated"},
        {"not zlib", UrlSafe("hello, this is not a zlib stream"), "bad zlib: stream is corrupt"},
        {"stream cut short", UrlSafe(stream.substr(0, stream.size() - 4)),
         "bad zlib: stream is truncated"},
        {"wrong checksum", UrlSafe(bad_checksum), "bad zlib: stream is corrupt"},
        {"bytes after the stream", UrlSafe(stream + "x"),
         "bad zlib: bytes after the end of the stream"},
    };
    for (const auto& c : cases) {
        const std::string error = ReadError(c.code_string);
        EXPECT_EQ(error.compare(0, c.message.size(), c.message), 0) << c.what << ": " << error;
    }
    EXPECT_EQ(InflateCodeString(good), text);
}

TEST(CodeStringReader, FixedWidthTexts) {
    const std::vector<FPCode> three = {{0x1, 0x12345}, {0x2a, 0xfffff}, {0x100, 0x0}};
    const std::vector<FPCode> read = ParseFixedWidthCodeText("000010002a0010012345fffff00000");
    ASSERT_EQ(read.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(read[i] == three[i]) << i;
    EXPECT_TRUE(ParseFixedWidthCodeText("").empty());
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"000010002a0010012345fffff0000", "count mismatch: the 29 digits are not 10 per code"},
        {"000010002A0010012345fffff00000", "bad hex: character 9 is not a lower-case"},
        {"00001 002a0010012345fffff00000", "bad hex: character 5"},
    };
    for (const auto& c : cases) {
        try {
            ParseFixedWidthCodeText(c.text);
            ADD_FAILURE() << c.text << ": no error";
        } catch (const CodeStringError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// The codes of the largest code text the pipeline can write: as many codes as the
// longest input can have, every time 8 digits wide.
std::vector<FPCode> WidestCodes() {
    const size_t count = kMaxCodeTextBytes / 13;
    test_signals::Lcg lcg(5u);
    std::vector<FPCode> codes;
    codes.reserve(count);
    for (size_t onset = 0; codes.size() < count; ++onset) {
        const uint32_t time = 0x10000000u + 7u * static_cast<uint32_t>(onset);
        for (int k = 0; k < 6; ++k) codes.emplace_back(time, lcg.Next() >> 12);
    }
    return codes;
}

TEST(CodeStringReader, TextsUpToTheBoundRead) {
    const std::vector<FPCode> codes = WidestCodes();
    const std::string text = WriteCodeText(codes);
    ASSERT_EQ(text.size(), kMaxCodeTextBytes);
    const std::string back = InflateCodeString(Codegen::createCodeString(codes));
    ASSERT_EQ(back.size(), text.size());
    EXPECT_TRUE(back == text);
    const std::vector<FPCode> parsed = ParseCodeText(back);
    ASSERT_EQ(parsed.size(), codes.size());
    EXPECT_TRUE(std::equal(parsed.begin(), parsed.end(), codes.begin()));
}

TEST(CodeStringReader, TextsBeyondTheBoundAreRefused) {
    const std::string too_long =
        "too long: the code text exceeds " + std::to_string(kMaxCodeTextBytes) + " bytes";
    EXPECT_EQ(InflateCodeString(Codegen::compress(std::string(kMaxCodeTextBytes, '0'))).size(),
              kMaxCodeTextBytes);
    const std::string error = ReadError(Codegen::compress(std::string(kMaxCodeTextBytes + 1, '0')));
    EXPECT_EQ(error.rfind(too_long, 0), 0u) << error;
}

// A complete zlib stream of blocks copies of 1 MiB of '0', made by deflating only two of
// them: after a full flush deflate starts afresh, so the bytes of the second block stand
// for every later one.
std::string ZerosStream(size_t blocks) {
    const std::string block(size_t{1} << 20, '0');
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
    auto run = [&stream](const std::string& input, int flush) {
        std::string out;
        unsigned char buffer[1 << 16];
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        return out;
    };
    std::string out = run(block, Z_FULL_FLUSH);
    const std::string repeated = run(block, Z_FULL_FLUSH);
    std::string end = run("", Z_FINISH);
    deflateEnd(&stream);
    for (size_t i = 1; i < blocks; ++i) out += repeated;
    // The checksum of every block, in place of that of the two deflated.
    const uLong block_sum =
        adler32(1, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    uLong sum = block_sum;
    for (size_t i = 1; i < blocks; ++i) sum = adler32_combine(sum, block_sum, block.size());
    for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<char>(sum >> (24 - 8 * i));
    return out + end;
}

TEST(CodeStringReader, CompressionBombIsRefusedAtTheBound) {
    // The builder's streams are sound: 9 MiB (below the bound) read back whole.
    EXPECT_EQ(InflateCodeString(UrlSafe(ZerosStream(9))), std::string(9 << 20, '0'));
    // About 2 GB of text in under 3 MB of code string: inflating stops at the bound, so
    // no more than that is ever held.
    const std::string bomb = UrlSafe(ZerosStream(2000));
    EXPECT_LT(bomb.size(), size_t{3} << 20);
    const std::string error = ReadError(bomb);
    EXPECT_EQ(error.rfind("too long: the code text exceeds", 0), 0u) << error;
}

}  // namespace
