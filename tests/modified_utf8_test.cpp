// Conversions between Java's modified UTF-8 and standard UTF-8.
#include "java/modified_utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs tables of byte strings through the two converters and compares the results exactly, first
// for text that survives both directions, then for malformed input in each direction. Bad input is
// expected to yield U+FFFD, whose three bytes are the same in both encodings, so one constant
// serves both. The last test checks that the length argument bounds what is read.
const std::string kFffd = "\xEF\xBF\xBD";

// Which field is the input depends on the test: modified when converting to standard UTF-8,
// standard when converting back. The other field is the expected output.
struct Case {
    const char* what;
    std::string modified;  // modified UTF-8, as the JVM hands it out
    std::string standard;  // standard UTF-8 of the same text
};

// Texts that convert losslessly in both directions.
const Case kRoundTrips[] = {
    {"empty", "", ""},
    {"ASCII with controls and 0x7F", "a b\t\"\\\x7F", "a b\t\"\\\x7F"},
    {"U+0000 inside a text", std::string("a\xC0\x80z"), std::string("a\0z", 3)},
    {"2-byte letters (e acute, n tilde)", "caf\xC3\xA9 \xC3\xB1", "caf\xC3\xA9 \xC3\xB1"},
    {"3-byte BMP (euro sign, U+FFFF)", "\xE2\x82\xAC\xEF\xBF\xBF", "\xE2\x82\xAC\xEF\xBF\xBF"},
    {"U+D7FF and U+E000 next to the surrogates", "\xED\x9F\xBF\xEE\x80\x80",
     "\xED\x9F\xBF\xEE\x80\x80"},
    {"emoji U+1F600 as a surrogate pair", "x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
    {"U+10000, the first supplementary", "\xED\xA0\x80\xED\xB0\x80", "\xF0\x90\x80\x80"},
    {"U+10FFFF, the last code point", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"two emoji in a row", "\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBC\xED\xBF\x89",
     "\xF0\x9F\x98\x80\xF0\x9F\x8F\x89"},
};

// The emoji rows show the size change: U+1F600 minus 0x10000 is 0xF600, which splits into D83D and
// DE00, three bytes each, against four bytes in standard UTF-8.
TEST(ModifiedUtf8Test, ConvertsBothWaysWithoutLoss) {
    for (const Case& c : kRoundTrips) {
        // A terminated string is enough here because modified UTF-8 writes U+0000 as C0 80; the
        // standard form can hold a real zero byte, so its converter needs the size.
        EXPECT_EQ(modified_utf8_to_utf8(c.modified.c_str()), c.standard) << c.what;
        EXPECT_EQ(utf8_to_modified_utf8(c.standard.data(), c.standard.size()), c.modified)
            << c.what;
    }
}

TEST(ModifiedUtf8Test, ReplacesWhatStandardUtf8CannotHold) {
    // An unpaired surrogate becomes one U+FFFD for its three bytes, while other malformed input
    // gives one per byte. After two high surrogates, only the first is replaced and the second
    // still pairs.
    const Case cases[] = {
        {"lone high surrogate", "a\xED\xA0\xBDz", "a" + kFffd + "z"},
        {"lone low surrogate", "a\xED\xB8\x80z", "a" + kFffd + "z"},
        {"high surrogate at the end", "a\xED\xA0\xBD", "a" + kFffd},
        {"two high surrogates, then a pair", "\xED\xA0\xBD\xED\xA0\xBD\xED\xB8\x80",
         kFffd + "\xF0\x9F\x98\x80"},
        {"low before high", "\xED\xB8\x80\xED\xA0\xBD", kFffd + kFffd},
        {"4-byte sequence (not modified UTF-8)", "\xF0\x9F\x98\x80", kFffd + kFffd + kFffd + kFffd},
        {"stray continuation byte", "a\x80z", "a" + kFffd + "z"},
        {"overlong C0 81 and C1 BF", "\xC0\x81\xC1\xBF", kFffd + kFffd + kFffd + kFffd},
        {"3-byte sequence cut by the end", "a\xE2\x82", "a" + kFffd + kFffd},
        {"2-byte lead at the end", "a\xC3", "a" + kFffd},
        {"bytes F5 to FF", "\xF5\xFF", kFffd + kFffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modified_utf8_to_utf8(c.modified.c_str()), c.standard) << c.what;
    }
}

TEST(ModifiedUtf8Test, ReplacesInvalidUtf8ByteByByte) {
    // Here the surrogate bytes ED A0 80 give three replacements, not one as in the other
    // direction. The NUL row is valid input that only changes form.
    const Case cases[] = {
        {"NUL byte", std::string("a\xC0\x80z"), std::string("a\0z", 3)},
        {"stray continuation", "a" + kFffd + "z", "a\xBFz"},
        {"truncated 3-byte sequence before ASCII", kFffd + kFffd + "A",
         "\xE2\x82"
         "A"},
        {"truncated 4-byte sequence at the end", "x" + kFffd + kFffd + kFffd, "x\xF0\x9F\x98"},
        {"overlong 2-byte form of '/'", kFffd + kFffd, "\xC0\xAF"},
        {"overlong 3-byte form", kFffd + kFffd + kFffd, "\xE0\x80\xAF"},
        {"encoded surrogate (CESU)", kFffd + kFffd + kFffd, "\xED\xA0\x80"},
        {"above U+10FFFF", kFffd + kFffd + kFffd + kFffd, "\xF4\x90\x80\x80"},
        {"lead bytes F5 and FF", kFffd + kFffd, "\xF5\xFF"},
        {"Latin-1 byte among ASCII", "caf" + kFffd + " ok", "caf\xE9 ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_to_modified_utf8(c.standard.data(), c.standard.size()), c.modified)
            << c.what;
    }
}

TEST(ModifiedUtf8Test, ReadsOnlyTheGivenLength) {
    const char text[] = "ab\xF0\x9F\x98\x80";
    // A sequence cut by the length is invalid even though the bytes after it would
    // complete it.
    EXPECT_EQ(utf8_to_modified_utf8(text, 4), "ab" + kFffd + kFffd);
    // Length 2 stops just before F0, so no replacement appears.
    EXPECT_EQ(utf8_to_modified_utf8(text, 2), "ab");
}

}  // namespace
