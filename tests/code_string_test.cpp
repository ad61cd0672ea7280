#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
