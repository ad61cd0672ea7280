// Reading quorvel-codegen's JSON records: arrays and one record per line, error records,
// escapes, and text that is not JSON.
#include "job/code_records.h"

#include <gtest/gtest.h>

namespace {

using match::CodeRecord;
using match::ReadCodeRecords;

TEST(CodeRecords, ReadsArraysAndLinesWithErrorRecords) {
    const std::string array =
        "[\n{\"metadata\":{\"filename\":\"a.mp3\", \"samples_decoded\":330750, "
        "\"given_duration\":0, "
        "\"start_offset\":12, \"version\":4.12}, \"code_count\":948, \"code\":\"eJxx\", "
        "\"tag\":0},\n"
        "{\"error\":\"could not decode\", \"tag\":1, \"metadata\":{\"filename\":\"b.mp3\"}}\n]\n";
    for (const std::string& text : {array, std::string("[]"), std::string("  \n")}) {
        const auto records = ReadCodeRecords(text);
        if (text != array) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].name, "a.mp3");
        EXPECT_EQ(records[0].code, "eJxx");
        EXPECT_EQ(records[0].code_count, 948);
        EXPECT_EQ(records[0].start_offset, 12);
        EXPECT_EQ(records[0].samples_decoded, 330750);
        EXPECT_EQ(records[0].error, "");
        EXPECT_EQ(records[1].name, "b.mp3");
        EXPECT_EQ(records[1].error, "could not decode");
    }
    const auto lines = ReadCodeRecords(
        "{\"metadata\":{\"filename\":\"x\"},\"code\":\"\",\"code_count\":2}\n"
        "{\"metadata\":{\"filename\":\"y\"},\"code\":\"eJ\"}\r\n"
        "17\n{\"metadata\":{\"filename\":\"z\"}}\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].code_count, 2);
    EXPECT_EQ(lines[1].code_count, -1);
    EXPECT_EQ(lines[1].code, "eJ");
    EXPECT_EQ(lines[2].error, "not a record");
    EXPECT_EQ(lines[3].name, "z");
    EXPECT_EQ(lines[3].error, "record without a code string");
}

TEST(CodeRecords, BareCodeStringsAreRecordsNamedByTheirPlaceOnlyWhereAsked) {
    const std::string text =
        "[\"eJxx\", {\"metadata\":{\"filename\":\"a\"},\"code\":\"c\"}]\n\"eJ\\/y\"\n";
    const auto records = match::ReadCodeRecordsOrStrings(text);
    ASSERT_EQ(records.size(), 3u);
    const char* const names[] = {"1", "a", "3"};
    const char* const codes[] = {"eJxx", "c", "eJ/y"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].name, names[i]);
        EXPECT_EQ(records[i].code, codes[i]);
        EXPECT_EQ(records[i].code_count, -1);
        EXPECT_EQ(records[i].error, "");
    }
    const auto plain = ReadCodeRecords(text);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].error, "not a record");
    EXPECT_EQ(plain[1].name, "a");
}

TEST(CodeRecords, DecodesEscapesInNames) {
    const auto records = ReadCodeRecords(
        "{\"metadata\":{\"filename\":\"q\\\"b\\\\s\\/\\u00e9\\ud83d\\ude00\\n\"},\"code\":\"c\"}");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "q\"b\\s/\xc3\xa9\xf0\x9f\x98\x80\n");
    // Bytes that quorvel-codegen writes as they are (UTF-8) stay as they are.
    EXPECT_EQ(ReadCodeRecords("{\"metadata\":{\"filename\":\"\xc3\xa9\"},\"code\":\"\"}")[0].name,
              "\xc3\xa9");
}

TEST(CodeRecords, TextThatIsNotJsonIsRefusedWithItsPosition) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[{\"metadata\":", "unexpected end"},  {"{\"code\":\"abc", "unterminated string"},
        {"{\"code\" \"abc\"}", "expected ':'"}, {"[1 2]", "expected ']'"},
        {"{\"a\":\"\\q\"}", "bad escape"},      {"nonsense", "bad JSON at byte 0"},
    };
    for (const auto& c : cases) {
        try {
            ReadCodeRecords(c.text);
            ADD_FAILURE() << c.text;
        } catch (const match::JsonError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

}  // namespace
