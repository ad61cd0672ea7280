/*
 * Checks the Base64 encoder and decoder against fixed tables, then against each other. The encoder
 * is tested with both alphabets. The decoder is expected to read the standard one and to keep the
 * whole bytes gathered before the first character outside it. The tests share no state, only two
 * helpers that build and encode byte vectors.
 */
#include "codegen/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_signals.h"

namespace {

// Takes ints so that values such as 0xFF need no cast in the tables; each must lie in 0 to 255, or
// the cast drops its high bits.
std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
    std::vector<unsigned char> out;
    for (int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

std::string Encode(const std::vector<unsigned char>& bytes, bool url_safe) {
    return base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()), url_safe);
}

TEST(Base64, AlphabetsAreTheRfcTables) {
    EXPECT_STREQ(standard_alphabet,
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    EXPECT_STREQ(url_safe_alphabet,
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

TEST(Base64, EncodeTable) {
    struct Case {
        std::vector<unsigned char> input;
        const char* standard;
        const char* url_safe;
    };
    // The last two rows reach indexes 62 and 63, where the alphabets differ: 0xFB 0xFF splits into
    // 62, 63 and 60, giving "+/8" plus one pad.
    const Case cases[] = {
        {Bytes({}), "", ""},
        {Bytes({0x61}), "YQ==", "YQ=="},
        {Bytes({0x61, 0x62}), "YWI=", "YWI="},
        {Bytes({0x61, 0x62, 0x63}), "YWJj", "YWJj"},
        {Bytes({0x61, 0x62, 0x63, 0x64}), "YWJjZA==", "YWJjZA=="},
        {Bytes({0x00, 0x00, 0x00}), "AAAA", "AAAA"},
        {Bytes({0xFF}), "/w==", "_w=="},
        {Bytes({0xFB, 0xFF}), "+/8=", "-_8="},
        {Bytes({0xFB, 0xFF, 0xBF}), "+/+/", "-_-_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(Encode(c.input, false), c.standard);
        EXPECT_EQ(Encode(c.input, true), c.url_safe);
    }
}

TEST(Base64, EncodeDoesNotReadPastTheLength) {
    // Only the first two bytes count; the third would change the last characters.
    const unsigned char data[3] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(data, 2, false), "+/8=");
    EXPECT_EQ(base64_encode(data, 0, true), "");
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string text;
        std::vector<unsigned char> bytes;
    };
    // Leftover bits that fill no byte are dropped: "Y" holds 6 bits and gives nothing, "YWI" holds
    // 18 and gives two bytes. In "YWJjZA_x" decoding ends at the underscore, yet "ZA" still yields
    // 0x64.
    const Case cases[] = {
        {"YWJj", Bytes({0x61, 0x62, 0x63})},
        {"YWI=", Bytes({0x61, 0x62})},
        {"YWI", Bytes({0x61, 0x62})},
        {"YQ==", Bytes({0x61})},
        {"Y", Bytes({})},
        {"YWJj=YWJj", Bytes({0x61, 0x62, 0x63})},
        {"YW Jj", Bytes({0x61})},
        {"-_8=", Bytes({})},
        {"", Bytes({})},
        {"+/+/", Bytes({0xFB, 0xFF, 0xBF})},
        {"YWJjZA_x", Bytes({0x61, 0x62, 0x63, 0x64})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string decoded = base64_decode(c.text);
        EXPECT_EQ(std::vector<unsigned char>(decoded.begin(), decoded.end()), c.bytes);
    }
}

TEST(Base64, DecodeStopsAtNonAsciiBytes) {
    // Bytes of 0x80 and above are negative as plain char; none may map into the alphabet.
    for (int high = 0x80; high <= 0xFF; ++high) {
        std::string text = "YWJj";
        text += static_cast<char>(high);
        text += "YWJj";
        ASSERT_EQ(base64_decode(text), "abc") << "byte " << high;
    }
}

TEST(Base64, DecodeKeepsZeroBytes) {
    const std::string decoded = base64_decode("AAAA");
    ASSERT_EQ(decoded.size(), 3u);
    // Built by count, since a literal of zero bytes would convert to an empty string.
    EXPECT_EQ(decoded, std::string(3, '\0'));
}

TEST(Base64, StandardRoundTripOfEveryByteValue) {
    // All 256 values, then random data of every remainder length modulo 3.
    std::vector<unsigned char> data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i);
    test_signals::Lcg lcg(99u);
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<unsigned char>(lcg.Next() >> 24));

    // The lengths 1256, 1255 and 1254 leave remainders 2, 1 and 0, so one, two and no pads; 1255
    // bytes give 1257 / 3 * 4 = 1676 characters.
    for (size_t length : {data.size(), data.size() - 1, data.size() - 2}) {
        SCOPED_TRACE(length);
        const std::string text =
            base64_encode(data.data(), static_cast<unsigned int>(length), false);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        const std::string back = base64_decode(text);
        // Must stop the test on a mismatch, or memcmp could read past the end of a shorter result.
        ASSERT_EQ(back.size(), length);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), length), 0);
    }
}

TEST(Base64, UrlSafeTextUsesOnlyItsAlphabet) {
    std::vector<unsigned char> data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(255 - i);
    const std::string text = Encode(data, true);
    // The pad is added because it is not part of the alphabet table.
    EXPECT_EQ(text.find_first_not_of(std::string(url_safe_alphabet) + "="), std::string::npos);
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    // Mapping - and _ back gives exactly the standard text.
    std::string standard = text;
    for (char& ch : standard) {
        if (ch == '-') ch = '+';
        if (ch == '_') ch = '/';
    }
    EXPECT_EQ(standard, Encode(data, false));
}

}  // namespace
