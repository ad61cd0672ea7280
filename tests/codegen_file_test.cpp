// The file job (decoder, pipeline, timings), typed and exported, and its JSON records.
#include "job/codegen_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "input/ffmpeg_stream_input.h"
#include "test_signals.h"
#include "whole_buffer_job.h"

namespace {

// Deleter for text that make_json_string and make_error_json return. That text is handed back
// through std::free, so a unique_ptr with its default deleter, which calls delete, would not match
// how it is released.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Releases a record the way its consumers do: the Codegen, then the record; the error
// text is released as the JSON text.
struct ReleaseRecord {
    // An error record has a null codegen, and deleting null does nothing, so both kinds of record
    // pass through here. The Codegen goes first because the pointer to it lives in the record. The
    // error text is left alone: a test holding an error record passes it to make_json_string,
    // which returns that same pointer, and the Text around it does the freeing. Freeing it here as
    // well would release it twice.
    void operator()(codegen_response_t* response) const {
        delete response->codegen;
        std::free(response);
    }
};
using Record = std::unique_ptr<codegen_response_t, ReleaseRecord>;

// Turns samples in -1 to 1 into 16-bit PCM for the fake decoder to print. The factor 32767 keeps
// 1.0 inside int16_t, where 32768 would not fit. The result is not an exact inverse of the
// division by 32768 on the reading side: 1.0 becomes 32767 and reads back as about 0.99997, so
// tests must derive expected samples from the PCM and not from the original signal.
std::vector<int16_t> ToPcm(const std::vector<float>& samples) {
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        pcm[i] = static_cast<int16_t>(std::lrint(samples[i] * 32767.0f));
    }
    return pcm;
}

// Used in failure messages, where building a std::string from a null error pointer would be
// undefined.
std::string ErrorText(const codegen_response_t& response) {
    return response.error != nullptr ? response.error : "(none)";
}

// The number text that follows key in json, up to the next comma or brace.
std::string NumberAfter(const std::string& json, const std::string& key) {
    // The key has to include its quotes and colon, so that the result starts right at the number:
    // with "decode_time": the text "decode_time":1.500000} gives 1.500000. A missing key gives "",
    // which HasSixDecimals then rejects. If no comma or brace follows, the count is huge and
    // substr stops at the end of the text.
    const size_t start = json.find(key);
    if (start == std::string::npos) return "";
    const size_t from = start + key.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}

// True for a non-negative decimal with exactly six digits after the point.
bool HasSixDecimals(const std::string& number) {
    const size_t point = number.find('.');
    // The point and six digits make 7 characters: 0.125000 has its point at 1 and size 8, so 8 - 1
    // = 7 passes. A point at index 0 is refused because a digit must come before it.
    if (point == std::string::npos || point == 0 || number.size() - point != 7) return false;
    for (size_t i = 0; i < number.size(); ++i) {
        // Anything but a digit away from the first point fails, which rules out a minus sign, an
        // exponent and a second point.
        if (i != point && (number[i] < '0' || number[i] > '9')) return false;
    }
    return true;
}

// Checks the JSON text of a success record against the record's own fields: the text is
// rebuilt from them, with the two times as printed once their form has been checked.
void ExpectSuccessJson(const codegen_response_t& response, const std::string& json) {
    // The times are taken from the text because the record holds doubles with more digits than are
    // printed; comparing them as text needs the printed form.
    const std::string codegen_time = NumberAfter(json, "\"codegen_time\":");
    const std::string decode_time = NumberAfter(json, "\"decode_time\":");
    EXPECT_TRUE(HasSixDecimals(codegen_time)) << json;
    EXPECT_TRUE(HasSixDecimals(decode_time)) << json;
    // Half a unit of the sixth decimal is the most that rounding can move a value, so 5e-7 is the
    // tightest tolerance that still accepts correct output. A time of 4e-7, for example, prints as
    // 0.000000 and is off by 4e-7.
    EXPECT_NEAR(std::strtod(codegen_time.c_str(), nullptr), response.codegen_time, 5e-7);
    EXPECT_NEAR(std::strtod(decode_time.c_str(), nullptr), response.decode_time, 5e-7);
    const std::string expected =
        "{\"metadata\":{\"filename\":\"" + escape(response.filename) +
        "\", \"samples_decoded\":" + std::to_string(response.samples_decoded) +
        ", \"given_duration\":" + std::to_string(response.duration) +
        ", \"start_offset\":" + std::to_string(response.start_offset) +
        ", \"version\":4.12, \"codegen_time\":" + codegen_time +
        ", \"decode_time\":" + decode_time +
        "}, \"code_count\":" + std::to_string(response.codegen->CodeCount()) + ", \"code\":\"" +
        response.codegen->CodeString() + "\", \"tag\":" + std::to_string(response.tag) + "}";
    // Comparing the whole text also pins the field order, the spaces after commas and the absence
    // of extra fields, which searching for single fields would miss.
    EXPECT_EQ(json, expected);
}

// Keeps ffmpegPath as it was before the test.
class CodegenFileTest : public ::testing::Test {
  protected:
    // What is saved is the pointer, not the text behind it. Tests store pointers obtained from a
    // FakeDecoder that is local to the test body, so the old pointer has to be back before a later
    // test runs a job.
    void SetUp() override { saved_path_ = ffmpegPath.load(); }
    void TearDown() override { ffmpegPath.store(saved_path_); }
    const char* saved_path_ = nullptr;
};

// The rules the table fixes: a quote or backslash gains a backslash, bytes below 0x20 are dropped
// and not written as escapes, and other bytes pass unchanged, including 0x7f and bytes that are
// not valid UTF-8.
TEST(EscapeTest, Table) {
    struct Case {
        std::string in, out;
    };
    // Rows with control bytes need care in their literals. An explicit length keeps the NUL in
    // "nul\0byte", which would otherwise end the string after three characters. The literal is
    // split before "a" because a hex escape takes as many hex digits as follow, so \x1f and a
    // would be read as one number.
    const Case cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\music\\a.mp3", "C:\\\\music\\\\a.mp3"},
        {"tab\there", "tabhere"},
        {std::string("\x01\x1f"
                     "a\n\r",
                     5),
         "a"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"space \x20 and del \x7f", "space \x20 and del \x7f"},
        {"Caf\xC3\xA9 \xC3\x9C\xC3\xB1\xC3\xAF \xE6\x97\xA5",
         "Caf\xC3\xA9 \xC3\x9C\xC3\xB1\xC3\xAF \xE6\x97\xA5"},
        {"\xff\x80", "\xff\x80"},
        {"\\\"\t\x1f/", "\\\\\\\"/"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(ErrorJsonTest, TemplatesByteForByte) {
    // The name holds a quote, a backslash and a tab, so one call shows both escaping and dropping
    // inside the template.
    Text decode(make_error_json("could not decode", 7, "a\"b\\c\td.mp3"));
    EXPECT_STREQ(decode.get(),
                 "{\"error\":\"could not decode\", \"tag\":7, "
                 "\"metadata\":{\"filename\":\"a\\\"b\\\\cd.mp3\"}}");
    Text create(make_error_json("could not create decoder", -2, "x.mp3"));
    EXPECT_STREQ(create.get(),
                 "{\"error\":\"could not create decoder\", \"tag\":-2, "
                 "\"metadata\":{\"filename\":\"x.mp3\"}}");
    // The message is escaped as well.
    Text message(make_error_json("bad \"thing\"\n", 0, ""));
    EXPECT_STREQ(message.get(),
                 "{\"error\":\"bad \\\"thing\\\"\", \"tag\":0, \"metadata\":{\"filename\":\"\"}}");
}

TEST_F(CodegenFileTest, MissingFileGivesCouldNotDecode) {
    std::string name = "/nonexistent/dir/\"quoted\"\\ \xC3\xA9.mp3";
    // codegen_file takes a writable char pointer, hence &name[0] on a non-const string. On success
    // the record keeps this pointer as its filename, so the string must be declared before the
    // Record and outlive it.
    Record response(codegen_file(&name[0], 0, 0, 42));
    ASSERT_NE(response.get(), nullptr);
    EXPECT_EQ(response->codegen, nullptr);
    ASSERT_NE(response->error, nullptr);
    EXPECT_STREQ(response->error,
                 "{\"error\":\"could not decode\", \"tag\":42, \"metadata\":{\"filename\":"
                 "\"/nonexistent/dir/\\\"quoted\\\"\\\\ \xC3\xA9.mp3\"}}");
    // The JSON text of an error record is the record's error text itself.
    Text json(make_json_string(response.get()));
    // Both sides are char pointers, so this compares addresses and not text. It establishes the
    // ownership the other tests rely on: json now holds the record's error text and frees it once.
    EXPECT_EQ(json.get(), response->error);
}

// Exit status 0 does not make this a success: with no audio written the job reports a decoding
// error. The next test is the opposite case, where a failing exit status after audio still gives
// codes.
TEST_F(CodegenFileTest, DecoderThatWritesNothingGivesCouldNotDecode) {
    FakeDecoder decoder("exit 0");
    ffmpegPath.store(decoder.Directory().c_str());
    decoder.WriteFile("song.mp3", "x");
    std::string name = decoder.Path("song.mp3");
    Record response(codegen_file(&name[0], 0, 0, 1));
    ASSERT_NE(response->error, nullptr);
    EXPECT_EQ(response->codegen, nullptr);
    // Only the start is compared, since the rest contains the path of the fake decoder's
    // directory.
    EXPECT_EQ(std::string(response->error).find("{\"error\":\"could not decode\", \"tag\":1,"), 0u);
    // Nothing reads json; taking the text into it is what releases the record's error.
    Text json(make_json_string(response.get()));
}

TEST_F(CodegenFileTest, DecoderThatFailsAfterWritingAudioStillGivesAFingerprint) {
    const std::vector<float> signal = test_signals::Music(8 * 11025);
    // The script's order matters: it notes its arguments, prints the PCM, and only then exits with
    // 1, so the failure comes after the audio has been written.
    FakeDecoder decoder(FakeDecoder::RecordArguments() + "\n" + FakeDecoder::PrintFile() +
                        "\nexit 1");
    decoder.WritePcm("pcm", ToPcm(signal));
    decoder.WriteFile("song \"one\".mp3", "x");
    ffmpegPath.store(decoder.Directory().c_str());

    std::string name = decoder.Path("song \"one\".mp3");
    // The values 30 and 20 do not match the 8 seconds of PCM on purpose. The duration and start
    // offset checked below must be the arguments as given, while samples_decoded must count what
    // arrived.
    Record response(codegen_file(&name[0], 30, 20, -5));
    ASSERT_EQ(response->error, nullptr);
    ASSERT_NE(response->codegen, nullptr);
    EXPECT_EQ(response->filename, &name[0]);  // the caller's text, not a copy
    EXPECT_EQ(response->samples_decoded, 8 * 11025);
    EXPECT_EQ(response->start_offset, 30);
    EXPECT_EQ(response->duration, 20);
    EXPECT_EQ(response->tag, -5);
    EXPECT_GE(response->decode_time, 0.0);
    EXPECT_GE(response->codegen_time, 0.0);
    // The name with spaces and quotes must reach the decoder as one unchanged argument, and the
    // seconds as plain decimals. A name split or altered by a shell would change this list.
    EXPECT_EQ(decoder.Arguments(),
              (std::vector<std::string>{"-i", name, "-ac", "1", "-ar", "11025", "-f", "s16le", "-t",
                                        "20", "-ss", "30", "-"}));

    // The job's Codegen is the pipeline over exactly the decoded samples.
    std::vector<float> decoded(signal.size());
    const std::vector<int16_t> pcm = ToPcm(signal);
    for (size_t i = 0; i < pcm.size(); ++i) decoded[i] = pcm[i] / 32768.0f;
    // The start offset is given here too because code times depend on it; a Codegen built with
    // offset 0 would give a different code string.
    const Codegen direct(decoded.data(), static_cast<unsigned int>(decoded.size()), 30);
    // Fewer than three codes give an empty code string, so without this check the comparisons
    // below could pass on two empty strings.
    EXPECT_GE(direct.CodeCount(), 3);
    EXPECT_EQ(response->codegen->CodeCount(), direct.CodeCount());
    EXPECT_EQ(response->codegen->CodeString(), direct.CodeString());

    Text json(make_json_string(response.get()));
    EXPECT_EQ(response->error, nullptr);  // the record is not changed
    ExpectSuccessJson(*response, json.get());
    EXPECT_NE(std::string(json.get()).find("\"filename\":\"" + escape(name) + "\""),
              std::string::npos);
}

TEST(MakeJsonStringTest, SuccessTemplateByteForByte) {
    // Two seconds of silence: no onsets, so an empty code string and a code count of 0.
    const std::vector<float> silence(2 * 11025, 0.0f);
    // A writable array, because the record's filename is a plain char pointer. The literal holds a
    // backslash, two quotes and a tab; the tab is missing from the expected text.
    char name[] = "dir/a\\b \"c\"\td.mp3";
    codegen_response_t response;
    response.error = nullptr;
    response.filename = name;
    response.start_offset = 30;
    response.duration = 20;
    response.tag = -3;
    response.decode_time = 1.5;
    response.codegen_time = 4e-7;
    response.samples_decoded = 22050;
    // This record sits on the stack and its Codegen belongs to the unique_ptr, so the record must
    // not go through ReleaseRecord.
    std::unique_ptr<Codegen> codegen(new Codegen(silence.data(), 22050, 30));
    response.codegen = codegen.get();
    ASSERT_EQ(codegen->CodeString(), "");

    Text json(make_json_string(&response));
    EXPECT_STREQ(json.get(),
                 "{\"metadata\":{\"filename\":\"dir/a\\\\b \\\"c\\\"d.mp3\", "
                 "\"samples_decoded\":22050, \"given_duration\":20, \"start_offset\":30, "
                 "\"version\":4.12, \"codegen_time\":0.000000, \"decode_time\":1.500000}, "
                 "\"code_count\":0, \"code\":\"\", \"tag\":-3}");

    // Six decimals, rounded, whatever the magnitude.
    response.codegen_time = 123.4567896;
    // 123.4567896 must come out as 123.456790, with its trailing zero kept, and 0.0000015 as
    // 0.000002. Output in a shortest form or in scientific notation would fail here.
    response.decode_time = 0.0000015;
    Text rounded(make_json_string(&response));
    EXPECT_NE(
        std::string(rounded.get()).find("\"codegen_time\":123.456790, \"decode_time\":0.000002}"),
        std::string::npos)
        << rounded.get();
}

TEST_F(CodegenFileTest, RunFileJobGivesTheTypedResult) {
    const std::vector<float> signal = test_signals::Music(6 * 11025, 3);
    FakeDecoder decoder(FakeDecoder::PrintFile());
    decoder.WritePcm("pcm", ToPcm(signal));
    decoder.WriteFile("a \"b\".mp3", "x");
    ffmpegPath.store(decoder.Directory().c_str());

    const std::string name = decoder.Path("a \"b\".mp3");
    const FileJobResult result = RunFileJob(name.c_str(), 2, 9, 17);
    // The message after << is evaluated only when the assertion fails, that is when error holds a
    // value, so the empty optional is not dereferenced on success.
    ASSERT_FALSE(result.error.has_value()) << *result.error;
    EXPECT_EQ(result.filename, name);
    EXPECT_EQ(result.start_offset, 2);
    EXPECT_EQ(result.duration, 9);
    EXPECT_EQ(result.tag, 17);
    EXPECT_EQ(result.samples_decoded, 6 * 11025);
    EXPECT_GE(result.decode_time, 0.0);
    EXPECT_GE(result.codegen_time, 0.0);
    std::vector<float> decoded(signal.size());
    const std::vector<int16_t> pcm = ToPcm(signal);
    for (size_t i = 0; i < pcm.size(); ++i) decoded[i] = pcm[i] / 32768.0f;
    const Codegen direct(decoded.data(), static_cast<unsigned int>(decoded.size()), 2);
    EXPECT_GE(direct.CodeCount(), 3);
    EXPECT_EQ(result.code_count, direct.CodeCount());
    EXPECT_EQ(result.code_string, direct.CodeString());

    // A name is the path up to its first NUL byte, in the result as for the decoder.
    const std::string missing("/nonexistent/x.mp3\0tail", 23);
    // The string has 23 bytes with a NUL at index 18. c_str() passes all of them, but a reader of
    // C strings stops after /nonexistent/x.mp3, and the result's filename must end there too.
    const FileJobResult failed = RunFileJob(missing.c_str(), 0, 0, 4);
    ASSERT_TRUE(failed.error.has_value());
    // The typed result carries the bare message; the JSON around it is added by RecordJson, unlike
    // the exported record, whose error is already the full JSON text.
    EXPECT_EQ(*failed.error, "could not decode");
    EXPECT_EQ(failed.filename, "/nonexistent/x.mp3");
    EXPECT_EQ(failed.tag, 4);
    EXPECT_EQ(RecordJson(failed),
              "{\"error\":\"could not decode\", \"tag\":4, "
              "\"metadata\":{\"filename\":\"/nonexistent/x.mp3\"}}");
}

// The record of a typed result is the text the exported writers make of the same fields.
TEST(RecordJsonTest, SameTextAsTheExportedWriters) {
    const std::vector<float> music = test_signals::Music(5 * 11025, 8);
    const std::vector<float> silence(11025, 0.0f);
    char name[] = "dir/a\\b \"c\"\td.mp3";
    // Music and silence cover a record with codes and one with an empty code string and a count of
    // 0.
    for (const std::vector<float>* samples : {&music, &silence}) {
        Codegen codegen(samples->data(), static_cast<unsigned int>(samples->size()), 30);
        codegen_response_t response;
        response.error = nullptr;
        response.filename = name;
        response.start_offset = 30;
        response.duration = 20;
        response.tag = -3;
        response.decode_time = 123.4567896;
        response.codegen_time = 4e-7;
        response.samples_decoded = static_cast<int>(samples->size());
        // The record borrows the loop's local Codegen, so nothing here may delete it.
        response.codegen = &codegen;

        FileJobResult result;
        result.filename = name;
        result.start_offset = 30;
        result.duration = 20;
        result.tag = -3;
        result.decode_time = 123.4567896;
        result.codegen_time = 4e-7;
        result.samples_decoded = static_cast<int>(samples->size());
        result.code_string = codegen.CodeString();
        result.code_count = codegen.CodeCount();
        Text json(make_json_string(&response));
        EXPECT_EQ(RecordJson(result), json.get());

        // Setting error on the filled result must switch it to the error form: the samples, times
        // and codes still stored in it may not appear, only the message, tag and name.
        result.error = "bad \"thing\"\n";
        Text error(make_error_json("bad \"thing\"\n", -3, name));
        EXPECT_EQ(RecordJson(result), error.get());
    }
}

TEST(MakeJsonStringTest, NameOfThousandsOfCharactersGivesCompleteText) {
    std::string name;
    // Of the 3000 steps, 1000 add a quote and 2000 add "ab", which makes 5000 characters. Each
    // quote doubles when escaped, giving 1000 * 2 + 4000 = 6000, the size checked below. Text cut
    // at a fixed buffer size, or at a size taken from the unescaped name, would show up as a
    // mismatch.
    for (int i = 0; i < 3000; ++i) name += (i % 3 == 0) ? "\"" : "ab";
    const std::vector<float> silence(11025, 0.0f);
    std::unique_ptr<Codegen> codegen(new Codegen(silence.data(), 11025, 0));
    codegen_response_t response;
    response.error = nullptr;
    response.filename = &name[0];
    response.start_offset = 0;
    response.duration = 0;
    response.tag = 9;
    response.decode_time = 0.25;
    response.codegen_time = 0.125;
    response.samples_decoded = 11025;
    response.codegen = codegen.get();

    Text json(make_json_string(&response));
    const std::string text = json.get();
    EXPECT_EQ(text, "{\"metadata\":{\"filename\":\"" + escape(name) +
                        "\", \"samples_decoded\":11025, \"given_duration\":0, \"start_offset\":0, "
                        "\"version\":4.12, \"codegen_time\":0.125000, \"decode_time\":0.250000}, "
                        "\"code_count\":0, \"code\":\"\", \"tag\":9}");
    EXPECT_EQ(escape(name).size(), 6000u);

    Text error(make_error_json("could not decode", 9, name.c_str()));
    EXPECT_EQ(std::string(error.get()),
              "{\"error\":\"could not decode\", \"tag\":9, "
              "\"metadata\":{\"filename\":\"" +
                  escape(name) + "\"}}");
}

TEST_F(CodegenFileTest, LongMissingNameGivesCompleteErrorRecord) {
    std::string name = "/nonexistent/" + std::string(5000, 'x') + "\".mp3";
    Record response(codegen_file(&name[0], 0, 0, 3));
    ASSERT_NE(response->error, nullptr);
    EXPECT_EQ(
        std::string(response->error),
        "{\"error\":\"could not decode\", \"tag\":3, \"metadata\":{\"filename\":\"/nonexistent/" +
            std::string(5000, 'x') + "\\\".mp3\"}}");
    // Takes over the error text so that it is freed; the content was compared above.
    Text json(make_json_string(response.get()));
}

TEST_F(CodegenFileTest, PipelineFailurePropagates) {
    // One sample more than the pipeline accepts.
    const unsigned long long bytes = 2ull * (Codegen::kMaxSamples + 1ull);
    // Each sample is 2 bytes of PCM, so this many zero bytes is silence exactly one sample over
    // the limit. The count is built with ull factors so that it is computed in 64 bits.
    FakeDecoder decoder("head -c " + std::to_string(bytes) + " /dev/zero");
    decoder.WriteFile("long.wav", "x");
    ffmpegPath.store(decoder.Directory().c_str());
    std::string name = decoder.Path("long.wav");
    try {
        // If codegen_file throws, no Record is constructed and there is nothing for the test to
        // release.
        Record response(codegen_file(&name[0], 0, 0, 0));
        FAIL() << "no exception; record error: " << ErrorText(*response);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File was too big\n");
    }
}

// The job feeds the pipeline while the decoder runs; its records must be those of the job
// that decoded the whole file first, for every way a decoder can end. The name's ending
// chooses what the fake decoder writes.
TEST_F(CodegenFileTest, StreamedRecordsEqualTheWholeBufferRecords) {
    const std::string limit_bytes = std::to_string(2ull * Codegen::kMaxSamples);
    const std::string over_bytes = std::to_string(2ull * (Codegen::kMaxSamples + 1ull));
    // Over by more than a pipe holds, so that a reader that stopped early would be seen.
    const std::string far_over_bytes = std::to_string(2ull * (Codegen::kMaxSamples + (1ull << 20)));
    // The loop finds the value after -i, and the case picks the output by its ending.
    // "song.far-over" does not match *.over, because a hyphen and not a dot comes before its last
    // "over". The endings .fails and .odd both cut a sample in half: 300001 bytes are 150000
    // samples and one stray byte. For .tiny, 200 bytes are just 100 samples. If the reader closes
    // the pipe early, head fails and && skips the touch.
    FakeDecoder decoder(
        "while [ $# -gt 0 ]; do\n"
        "  if [ \"$1\" = -i ]; then input=$2; shift; fi\n"
        "  shift\n"
        "done\n"
        "pcm=\"$FAKE_DIR/pcm\"\n"
        "case \"$input\" in\n"
        "  *.music) cat \"$pcm\" ;;\n"
        "  *.fails) head -c 300001 \"$pcm\"; exit 1 ;;\n"
        "  *.odd) cat \"$pcm\"; printf x ;;\n"
        "  *.nothing) exit 0 ;;\n"
        "  *.tiny) head -c 200 \"$pcm\" ;;\n"
        "  *.limit) head -c " +
        limit_bytes +
        " /dev/zero ;;\n"
        // The marker is written only if the reader took every byte.
        "  *.over) head -c " +
        over_bytes + " /dev/zero && touch \"$FAKE_DIR/over-done\" ;;\n" + "  *.far-over) head -c " +
        far_over_bytes + " /dev/zero && touch \"$FAKE_DIR/over-done\" ;;\n" + "esac");
    // 25 seconds are 275625 samples or 551250 bytes, more than the 300001 that .fails prints, so
    // that case really does stop partway through the audio.
    decoder.WritePcm("pcm", ToPcm(test_signals::Music(25 * 11025, 41)));
    ffmpegPath.store(decoder.Directory().c_str());
    const struct {
        const char* ending;
        int start_offset, duration;
        const char* expected;  // what the record starts with
    } cases[] = {
        {".music", 0, 0, "{\"metadata\""},
        {".music", 30, 20, "{\"metadata\""},
        {".music", -2, 0, "{\"metadata\""},
        {".fails", 0, 0, "{\"metadata\""},
        {".fails", 7, 3, "{\"metadata\""},
        {".odd", 0, 0, "{\"metadata\""},
        {".nothing", 0, 0, "{\"error\""},
        {".nothing", 5, 10, "{\"error\""},
        {".tiny", 0, 0, "{\"metadata\""},
        {".limit", 0, 0, "{\"metadata\""},
        {".over", 0, 0, "thrown: File was too big\n"},
        {".far-over", 3, 0, "thrown: File was too big\n"},
    };
    TempDirectory files;
    int tag = 0;
    for (const auto& c : cases) {
        const std::string name = files.Path(std::string("song") + c.ending);
        files.WriteFile(std::string("song") + c.ending, "x");
        SCOPED_TRACE(name + " " + std::to_string(c.start_offset) + " " +
                     std::to_string(c.duration));
        // Each case has its own tag, so a record carrying another case's tag would not compare
        // equal.
        ++tag;
        std::string expected;
        {
            // The inner block ends the whole-buffer source before the streamed job starts; only
            // the record text is carried out of it.
            FfmpegStreamInput source;
            source.ProcessFile(name.c_str(), c.start_offset, c.duration);
            expected = WholeBufferRecord(source, name, c.start_offset, c.duration, tag);
        }
        // Equality alone would also hold if both jobs went wrong in the same way, so the start of
        // the reference record is checked against the table first.
        EXPECT_EQ(expected.find(c.expected), 0u) << expected.substr(0, 200);
        // The whole-buffer run used the same fake decoder and may have left the marker. Removing
        // it here means that a marker found below was written during the streamed run.
        std::remove(decoder.Path("over-done").c_str());
        EXPECT_EQ(StreamedRecord(name, c.start_offset, c.duration, tag, DecoderSource::External),
                  expected);
        // A signal too big is refused only after the decoder has written all of it.
        if (std::string(c.expected).find("thrown") == 0) {
            EXPECT_TRUE(decoder.Exists("over-done"));
        }
    }
}

TEST_F(CodegenFileTest, RealDecoderOnAGeneratedSine) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "/usr/bin/ffmpeg not installed";
    TempDirectory directory;
    // Spaces and both kinds of quotes are in the name, so it has to go through FakeDecoder::Quote
    // for the shell command that creates the file.
    const std::string wav = directory.Path("sine 'a4' \"440\".wav");
    // The file is made at 44100 Hz with two channels, so the decoder must resample and mix down
    // before the sample count can match.
    const std::string make =
        "/usr/bin/ffmpeg -nostdin -loglevel error -f lavfi -i "
        "sine=frequency=440:duration=5 -ar 44100 -ac 2 " +
        FakeDecoder::Quote(wav) + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);

    // A string literal lives for the whole program, so this pointer does not depend on any local
    // object.
    ffmpegPath.store("/usr/bin");
    std::string name = wav;
    Record response(codegen_file(&name[0], 0, 0, 11));
    ASSERT_EQ(response->error, nullptr) << ErrorText(*response);
    // 5 seconds at 11025 samples a second, in one channel, are 55125 samples.
    EXPECT_EQ(response->samples_decoded, 55125);
    EXPECT_EQ(response->tag, 11);
    Text json(make_json_string(response.get()));
    ExpectSuccessJson(*response, json.get());
    EXPECT_NE(std::string(json.get()).find("\"samples_decoded\":55125,"), std::string::npos);

    // A start offset and duration select whole seconds of the file.
    Record part(codegen_file(&name[0], 1, 2, 0));
    ASSERT_EQ(part->error, nullptr) << ErrorText(*part);
    // With offset 1 and duration 2 the count is 22050. Had the duration been ignored, the
    // remaining 4 seconds would give 44100.
    EXPECT_EQ(part->samples_decoded, 2 * 11025);
    EXPECT_EQ(part->start_offset, 1);
    EXPECT_EQ(part->duration, 2);
}

}  // namespace
