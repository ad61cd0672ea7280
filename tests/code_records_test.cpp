// Reading quorvel-codegen's JSON records: arrays and one record per line, error records,
// escapes, metadata that cannot be used, text that is not JSON, and text cut short.
#include "job/code_records.h"

#include <gtest/gtest.h>

namespace {

using match::CodeRecord;
using match::ReadCodeRecords;
using match::ReadCompleteCodeRecords;

// A record as quorvel-codegen writes it, with the given name, start offset and version.
std::string Record(const std::string& name, const std::string& start = "0",
                   const std::string& version = "4.12") {
    return "{\"metadata\":{\"filename\":\"" + name +
           "\", \"samples_decoded\":330750, \"given_duration\":0, \"start_offset\":" + start +
           ", \"version\":" + version +
           ", \"codegen_time\":0.012, \"decode_time\":0.1}, \"code_count\":3, "
           "\"code\":\"eJxx\", \"tag\":0}";
}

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
    // A surrogate escape without its other half has no UTF-8 form: it reads as U+FFFD.
    const struct {
        const char* escaped;
        const char* name;
    } lone[] = {{"\\ud800", "\xef\xbf\xbd"},
                {"a\\udc00b",
                 "a\xef\xbf\xbd"
                 "b"},
                {"\\ud800\\u0041",
                 "\xef\xbf\xbd"
                 "A"},
                {"\\ud83d\\ud83d\\ude00", "\xef\xbf\xbd\xf0\x9f\x98\x80"}};
    for (const auto& c : lone) {
        const auto read = ReadCodeRecords(std::string("{\"metadata\":{\"filename\":\"") +
                                          c.escaped + "\"},\"code\":\"c\"}");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].name, c.name) << c.escaped;
    }
    // Bytes that quorvel-codegen writes as they are (UTF-8) stay as they are.
    EXPECT_EQ(ReadCodeRecords("{\"metadata\":{\"filename\":\"\xc3\xa9\"},\"code\":\"\"}")[0].name,
              "\xc3\xa9");
}

TEST(CodeRecords, TextThatIsNotJsonIsRefusedWithItsPosition) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[{\"metadata\":", "unexpected end"},
        {"{\"code\":\"abc", "unterminated string"},
        {"{\"code\" \"abc\"}", "expected ':'"},
        {"[1 2]", "expected ']'"},
        {"{\"a\":\"\\q\"}", "bad escape"},
        {"nonsense", "bad JSON at byte 0"},
        {"[-inf]", "bad number"},
        {"[1.e5]", "bad number"},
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

// Metadata that cannot be used makes an error record of its own; the records around it
// are read as they are.
TEST(CodeRecords, RefusesRecordsWithUnusableMetadata) {
    const struct {
        std::string record;
        const char* error;  // part of the message, "" for a record that is accepted
    } cases[] = {
        {Record("a", "-1e308"),
         "metadata.start_offset is -1e308, not a number of seconds from "
         "-98784247.785 to 98784247.785"},
        {Record("a", "1e999"), "metadata.start_offset is 1e999"},
        {Record("a", "true"), "metadata.start_offset is true"},
        {Record("a", "null"), "metadata.start_offset is null"},
        {Record("a", "\"12\""), "metadata.start_offset is a string"},
        {Record("a", "98784248"), "metadata.start_offset is 98784248"},
        {Record("a", "0", "3.15"), "metadata.version is 3.15, not 4.12"},
        {Record("a", "0", "\"4.12\""), "metadata.version is a string"},
        {"{\"metadata\":{\"start_offset\":0}, \"code\":\"eJxx\"}",
         "record without a metadata.filename"},
        {"{\"code\":\"eJxx\"}", "record without a metadata.filename"},
        {"{\"metadata\":{\"filename\":7}, \"code\":\"eJxx\"}", "metadata.filename is 7"},
        {"{\"metadata\":{\"filename\":\"\"}, \"code\":\"eJxx\"}", "metadata.filename is empty"},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code_count\":-1, \"code\":\"\"}",
         "code_count is -1, not a count"},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code_count\":2.5, \"code\":\"\"}",
         "code_count is 2.5"},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code_count\":1e999, \"code\":\"\"}",
         "code_count is 1e999"},
        // What quorvel-codegen writes, negative starts included, and the widest offset.
        {Record("a", "-5"), ""},
        {Record("a", "98784247.785"), ""},
        {Record("a", "12", "4.120"), ""},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code\":\"eJxx\"}", ""},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code\":\"eJxx\", \"reference\":[1]}",
         "reference is an array, not an object"},
        {"{\"metadata\":{\"filename\":\"a\"}, \"code\":\"eJxx\", \"reference\":\"x\"}",
         "reference is a string, not an object"},
    };
    for (const auto& c : cases) {
        const auto records = ReadCodeRecords("[" + Record("before") + ",\n" + c.record + ",\n" +
                                             Record("after", "7") + "]");
        ASSERT_EQ(records.size(), 3u) << c.record;
        EXPECT_EQ(records[0].error, "");
        EXPECT_EQ(records[2].error, "");
        EXPECT_EQ(records[2].start_offset, 7);
        EXPECT_EQ(records[2].code, "eJxx");
        if (*c.error == '\0') {
            EXPECT_EQ(records[1].error, "") << c.record;
            EXPECT_EQ(records[1].code, "eJxx") << c.record;
        } else {
            EXPECT_NE(records[1].error.find(c.error), std::string::npos)
                << c.record << ": " << records[1].error;
            EXPECT_EQ(records[1].code, "") << c.record;
        }
    }
    EXPECT_EQ(ReadCodeRecords(Record("a", "-5"))[0].start_offset, -5);
}

// A record's "reference" object is kept to be stored with the reference, written without
// white space, each escape as the character it stands for (a lone surrogate as U+FFFD)
// and control characters escaped again; so is each metadata object of a file of metadata
// by name. Metadata that is not an object, or too long, is refused.
TEST(CodeRecords, KeepsReferenceMetadataAsJsonObjects) {
    const std::string object =
        "{ \"title\": \"T\\u00e9 \\\"x\\\"\\n\\ud800\", \"tags\": [1.50, -2e3, true, "
        "{\"a\": null}], \"id\" :\"\\/ab\\\\\"}";
    const std::string written =
        "{\"title\":\"T\xc3\xa9 \\\"x\\\"\\u000a\xef\xbf\xbd\","
        "\"tags\":[1.50,-2e3,true,{\"a\":null}],\"id\":\"/ab\\\\\"}";
    const auto records =
        ReadCodeRecords("[{\"metadata\":{\"filename\":\"a\"}, \"reference\": " + object +
                        " , \"code\":\"eJxx\"},\n" + Record("b") + "]");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].error, "");
    EXPECT_EQ(records[0].reference, written);
    EXPECT_EQ(records[1].reference, "");

    // At the bound and one byte over it: {"t":"..."} is 8 bytes and the string.
    const auto sized = [](size_t bytes) {
        return "{\"metadata\":{\"filename\":\"a\"}, \"code\":\"eJxx\", \"reference\":{\"t\":\"" +
               std::string(bytes - 8, 'x') + "\"}}";
    };
    EXPECT_EQ(ReadCodeRecords(sized(match::kMaxReferenceMetadataBytes))[0].error, "");
    EXPECT_EQ(ReadCodeRecords(sized(match::kMaxReferenceMetadataBytes + 1))[0].error,
              "reference is 65537 bytes of JSON, more than 65536");

    const auto named = match::ReadNamedMetadata("{\"name\":\"a.mp3\",\"metadata\":" + object +
                                                "}\n{\"metadata\":{},\"name\":\"b\"}\n");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].first, "a.mp3");
    EXPECT_EQ(named[0].second, written);
    EXPECT_EQ(named[1].first, "b");
    EXPECT_EQ(named[1].second, "{}");
    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {"{\"name\":\"a\",\"metadata\":{}} [1]", "entry 2 is not an object"},
        {"{\"metadata\":{}}", "entry 1 has no name"},
        {"{\"name\":\"a\"}", "entry 1 (a) has no metadata"},
        {"{\"name\":\"a\",\"metadata\":[]}", "entry 1 (a): metadata is an array, not an object"},
        {"{\"name\":\"a\",\"metadata\":{\"t\":\"" +
             std::string(match::kMaxReferenceMetadataBytes, 'x') + "\"}}",
         "entry 1 (a): metadata is 65544 bytes of JSON, more than 65536"},
        {"{\"name\":\"a\",\"metadata\":{}", "bad JSON at byte 25"},
    };
    for (const auto& c : bad) {
        try {
            match::ReadNamedMetadata(c.text);
            ADD_FAILURE() << c.text;
        } catch (const match::JsonError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << c.text.substr(0, 80) << ": " << error.what();
        }
    }
}

// Text cut short (quorvel-codegen interrupted) or broken part way: the complete records
// before the fault are kept, and the reader says where it stopped and whether the text
// merely ended early.
TEST(CodeRecords, KeepsTheCompleteRecordsBeforeACutOrAFault) {
    const std::string a = Record("a"), b = Record("b");
    const std::string array = "[\n" + a + ",\n" + b + "\n]\n";
    const std::string after_b = "[\n" + a + ",\n" + b;  // the text up to b's closing brace
    const struct {
        std::string text;
        size_t records;
        size_t read_bytes;
        bool cut;
        const char* fault;  // part of the message, "" when all is read (or no part checked)
    } cases[] = {
        {array, 2, array.size(), false, ""},
        {after_b + ",\n", 2, after_b.size(), true, "unexpected end"},
        {after_b, 2, after_b.size(), true, "expected ']'"},
        {after_b.substr(0, after_b.size() - 20), 1, 2 + a.size(), true, "bad JSON"},
        {"[\n" + a + ",\n{\"metadata\":{\"filename\":\"b\\u00", 1, 2 + a.size(), true,
         "short \\u escape"},
        {a + "\n" + b.substr(0, 30), 1, a.size(), true, "unterminated string"},
        {a + "\n" + b + "\n", 2, a.size() + b.size() + 2, false, ""},
        {"[" + a + ", nonsense, " + b + "]", 1, 1 + a.size(), false, "unexpected character"},
        {"[{\"metadata\":", 0, 0, true, "unexpected end"},
        {"nonsense", 0, 0, false, "bad JSON at byte 0"},
    };
    for (const auto& c : cases) {
        const auto read = ReadCompleteCodeRecords(c.text);
        ASSERT_EQ(read.records.size(), c.records) << c.text;
        for (size_t i = 0; i < read.records.size(); ++i) {
            EXPECT_EQ(read.records[i].name, i == 0 ? "a" : "b");
            EXPECT_EQ(read.records[i].error, "");
        }
        EXPECT_EQ(read.read_bytes, c.read_bytes) << c.text;
        EXPECT_EQ(read.cut, c.cut) << c.text;
        EXPECT_EQ(read.fault.empty(), *c.fault == '\0') << c.text;
        EXPECT_NE(read.fault.find(c.fault), std::string::npos) << c.text << ": " << read.fault;
        // The strict reader refuses every text that is not read to its end.
        if (!read.fault.empty()) {
            EXPECT_THROW(ReadCodeRecords(c.text), match::JsonError);
        }
    }
}

}  // namespace
