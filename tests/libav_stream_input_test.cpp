// The in-process decoder source against the decoder program: for files of every common
// kind, made here by the program itself, and for several excerpts, the PCM must equal
// byte for byte what `ffmpeg -i F -ac 1 -ar 11025 -f s16le [-t D -ss S] -` writes, and
// the file job must give the same record with either decoder (timings aside). Files the
// source cannot decode identically must be refused and still give the same record.
#include "input/libav_stream_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "input/ffmpeg_stream_input.h"
#include "job/codegen_file.h"
#include "program_run.h"
#include "whole_buffer_job.h"

namespace {

struct Excerpt {
    int offset;
    int duration;
};

// The whole file, a start without an end (duration 0: empty), from the start, inside,
// up to the very end of a 30 s file, across it, and entirely after it.
const Excerpt kExcerpts[] = {{0, 0}, {5, 0}, {0, 20}, {10, 20}, {3, 7}, {27, 5}, {40, 10}, {40, 0}};

// Runs a shell command; fails the test when it does not exit with status 0.
void Shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
}

// What the decoder program writes for the file and excerpt.
std::string ProgramPcm(const std::string& path, const Excerpt& excerpt) {
    std::string command =
        "ffmpeg -nostdin -i " + FakeDecoder::Quote(path) + " -ac 1 -ar 11025 -f s16le";
    if (excerpt.offset != 0 || excerpt.duration != 0) {
        command +=
            " -t " + std::to_string(excerpt.duration) + " -ss " + std::to_string(excerpt.offset);
    }
    command += " - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string();
    std::string bytes;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.append(buffer, got);
    pclose(pipe);
    return bytes;
}

// The source's samples back as s16le bytes (every sample is v / 32768 exactly).
std::string SourcePcm(const AudioStreamInput& source) {
    std::vector<int16_t> values(source.SampleCount());
    for (unsigned i = 0; i < source.SampleCount(); ++i) {
        values[i] = static_cast<int16_t>(source.Samples()[i] * 32768.0f);
    }
    return PcmBytes(values);
}

std::string Describe(const std::string& expected, const std::string& actual) {
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return "program " + std::to_string(expected.size()) + " bytes, in process " +
           std::to_string(actual.size()) + " bytes, first difference at byte " + std::to_string(at);
}

struct FreeRecord {
    void operator()(codegen_response_t* response) const {
        delete response->codegen;
        std::free(response);
    }
};

// The JSON record of a file job without its timings.
std::string Record(const std::string& path, const Excerpt& excerpt, DecoderSource decoder) {
    std::unique_ptr<codegen_response_t, FreeRecord> response(codegen_file(
        const_cast<char*>(path.c_str()), excerpt.offset, excerpt.duration, 7, decoder));
    char* json = make_json_string(response.get());
    const std::string text = json;
    std::free(json);
    return WithoutTimes(text);
}

std::string ExcerptName(const Excerpt& excerpt) {
    return "(" + std::to_string(excerpt.offset) + "," + std::to_string(excerpt.duration) + ")";
}

// A 30 s test signal: notes with decaying envelopes, different in each channel.
std::string Signal(int rate, int channels) {
    const char* left = "0.4*sin(2*PI*(220+110*floor(mod(t*4,8)))*t)*exp(-3*mod(t,0.25))";
    const char* right = "0.3*sin(2*PI*(330+55*floor(mod(t*3,6)))*t)*exp(-2*mod(t,1/3))";
    std::string exprs = left;
    for (int c = 1; c < channels; ++c) exprs += std::string("|") + (c % 2 ? right : left);
    return "-f lavfi -i \"aevalsrc=exprs='" + exprs + "':s=" + std::to_string(rate) + ":d=30\"";
}

struct CorpusFile {
    const char* name;  // file name, extension included
    int rate;
    int channels;
    const char* encoding;  // encoder options of the program
    // Afterwards: "" keep, "truncate" cut to 60 %, "corrupt" overwrite 4 % in the middle,
    // "cover" add a cover image.
    const char* damage;
};

const CorpusFile kCorpus[] = {
    {"stereo44.mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", ""},
    {"mono22.mp3", 22050, 1, "-c:a libmp3lame -b:a 64k", ""},
    {"stereo48.m4a", 48000, 2, "-c:a aac -b:a 128k", ""},
    {"mono44.m4a", 44100, 1, "-c:a aac -b:a 96k", ""},
    {"stereo44.flac", 44100, 2, "-c:a flac", ""},
    {"mono48-24bit.flac", 48000, 1, "-c:a flac -sample_fmt s32", ""},
    {"stereo22.wav", 22050, 2, "-c:a pcm_s16le", ""},
    {"mono48-float.wav", 48000, 1, "-c:a pcm_f32le", ""},
    {"surround48.wav", 48000, 6, "-c:a pcm_s16le -channel_layout 5.1", ""},
    {"stereo44.ogg", 44100, 2, "-c:a libvorbis -q:a 4", ""},
    {"mono22.ogg", 22050, 1, "-c:a libvorbis -q:a 2", ""},
    {"stereo48.opus", 48000, 2, "-c:a libopus -b:a 96k", ""},
    {"mono44.opus", 44100, 1, "-c:a libopus -b:a 48k", ""},
    {"cover44.mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", "cover"},
    {"truncated44.mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", "truncate"},
    {"truncated48.flac", 48000, 2, "-c:a flac", "truncate"},
    {"corrupt44.mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", "corrupt"},
    {"corrupt44.ogg", 44100, 2, "-c:a libvorbis -q:a 4", "corrupt"},
    {"corrupt48.m4a", 48000, 2, "-c:a aac -b:a 128k -movflags +faststart", "corrupt"},
};

void PrintTo(const CorpusFile& file, std::ostream* out) { *out << file.name; }

void MakeCorpusFile(const TempDirectory& directory, const CorpusFile& file) {
    const std::string path = directory.Path(file.name);
    const std::string source = Signal(file.rate, file.channels);
    if (std::string(file.damage) == "cover") {
        Shell("ffmpeg -nostdin -y " + source +
              " -f lavfi -i color=c=red:s=64x64:d=1 -map 0:a -map 1:v -frames:v 1 -c:v png "
              "-disposition:v attached_pic -id3v2_version 3 " +
              file.encoding + " " + FakeDecoder::Quote(path));
        return;
    }
    Shell("ffmpeg -nostdin -y " + source + " " + file.encoding + " " + FakeDecoder::Quote(path));
    if (std::string(file.damage).empty()) return;
    std::string bytes = ReadWholeFile(path);
    ASSERT_GT(bytes.size(), 1000u);
    if (std::string(file.damage) == "truncate") {
        bytes.resize(bytes.size() * 6 / 10);
    } else {
        uint32_t state = 12345u;
        for (size_t i = bytes.size() * 48 / 100; i < bytes.size() * 52 / 100; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[i] = static_cast<char>(state >> 24);
        }
    }
    directory.WriteFile(file.name, bytes);
}

class LibavIdentity : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(LibavIdentity, SamePcmAndRecordsAsTheProgram) {
    const TempDirectory directory;
    MakeCorpusFile(directory, GetParam());
    if (HasFatalFailure()) return;
    const std::string path = directory.Path(GetParam().name);
    for (const Excerpt& excerpt : kExcerpts) {
        SCOPED_TRACE(GetParam().name + ExcerptName(excerpt));
        LibavStreamInput source;
        source.ProcessFile(path.c_str(), excerpt.offset, excerpt.duration);
        EXPECT_FALSE(source.Refused());
        const std::string expected = ProgramPcm(path, excerpt);
        const std::string actual = SourcePcm(source);
        EXPECT_TRUE(expected == actual) << Describe(expected, actual);
        EXPECT_EQ(Record(path, excerpt, DecoderSource::InProcess),
                  Record(path, excerpt, DecoderSource::External));
    }
    // The whole file really is about 30 s of audio (codec delays aside), unless damaged.
    if (std::string(GetParam().damage).empty()) {
        EXPECT_NEAR(static_cast<double>(ProgramPcm(path, {0, 0}).size()), 30.0 * 11025 * 2,
                    0.3 * 11025 * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, LibavIdentity, ::testing::ValuesIn(kCorpus),
                         [](const ::testing::TestParamInfo<CorpusFile>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Files that give no audio: the same "could not decode" record both ways, no samples,
// and nothing handed to the program for files the program cannot read either.
TEST(LibavStreamInput, FilesWithoutAudioGiveTheProgramsRecords) {
    const TempDirectory directory;
    directory.WriteFile("empty.mp3", "");
    directory.WriteFile("text.mp3", std::string(5000, 'x') + "not audio at all");
    Shell("ffmpeg -nostdin -y -f lavfi -i color=c=blue:s=32x32:d=1 -frames:v 1 " +
          FakeDecoder::Quote(directory.Path("image.png")));
    // A file cut before its index can be found.
    Shell("ffmpeg -nostdin -y " + Signal(44100, 2) + " -c:a aac " +
          FakeDecoder::Quote(directory.Path("whole.m4a")));
    const std::string whole = ReadWholeFile(directory.Path("whole.m4a"));
    directory.WriteFile("cut.m4a", whole.substr(0, whole.size() / 2));
    directory.WriteFile("locked.mp3", ReadWholeFile(directory.Path("whole.m4a")));
    ASSERT_EQ(chmod(directory.Path("locked.mp3").c_str(), 0), 0);
    const std::vector<std::string> names = {"missing.mp3", "empty.mp3", "text.mp3",
                                            "image.png",   "cut.m4a",   ""};
    for (const std::string& name : names) {
        // The empty name stands for the directory itself.
        const std::string path = name.empty() ? directory.Directory() : directory.Path(name);
        for (const Excerpt& excerpt : {Excerpt{0, 0}, Excerpt{10, 20}}) {
            SCOPED_TRACE(path + ExcerptName(excerpt));
            LibavStreamInput source;
            EXPECT_FALSE(source.ProcessFile(path.c_str(), excerpt.offset, excerpt.duration));
            EXPECT_FALSE(source.Refused());
            EXPECT_EQ(source.SampleCount(), 0u);
            const std::string record = Record(path, excerpt, DecoderSource::InProcess);
            EXPECT_NE(record.find("{\"error\":\"could not decode\""), std::string::npos) << record;
            EXPECT_EQ(record, Record(path, excerpt, DecoderSource::External));
        }
    }
    // Readable or not (root reads anything), the same as the program.
    const std::string locked = directory.Path("locked.mp3");
    EXPECT_EQ(Record(locked, {0, 0}, DecoderSource::InProcess),
              Record(locked, {0, 0}, DecoderSource::External));
}

// What the source does not reproduce is refused, and the file job then gives the
// program's record.
TEST(LibavStreamInput, RefusedFilesFallBackToTheProgram) {
    const TempDirectory directory;
    const std::string two_streams = directory.Path("two-streams.mka");
    Shell("ffmpeg -nostdin -y " + Signal(44100, 2) + " " + Signal(22050, 1) +
          " -map 0:a -map 1:a -c:a flac " + FakeDecoder::Quote(two_streams));
    const std::string plain = directory.Path("plain.flac");
    Shell("ffmpeg -nostdin -y " + Signal(22050, 1) + " -c:a flac " + FakeDecoder::Quote(plain));
    const struct {
        std::string path;
        Excerpt excerpt;
    } cases[] = {
        {two_streams, {0, 0}}, {two_streams, {10, 20}}, {plain, {-5, 10}}, {plain, {2, -3}}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.path + ExcerptName(test.excerpt));
        LibavStreamInput source;
        EXPECT_FALSE(
            source.ProcessFile(test.path.c_str(), test.excerpt.offset, test.excerpt.duration));
        EXPECT_TRUE(source.Refused());
        EXPECT_EQ(source.SampleCount(), 0u);
        EXPECT_EQ(Record(test.path, test.excerpt, DecoderSource::InProcess),
                  Record(test.path, test.excerpt, DecoderSource::External));
    }
    // The program reads the first stream: a fingerprint, not an error.
    EXPECT_EQ(Record(two_streams, {0, 0}, DecoderSource::External).find("error"),
              std::string::npos);
}

// Counts the PCM a source hands on.
struct CountingSink : PcmSink {
    size_t count = 0;
    void Take(const int16_t* /*values*/, size_t n) override { count += n; }
};

// A reason to refuse that shows only well into the file (here the sample rate and the
// channels change after 10 s): the source has handed on the PCM before it, then refuses.
// The job drops that and gives the program's record.
TEST(LibavStreamInput, RefusalAfterPcmWasHandedOnGivesTheProgramsRecord) {
    const TempDirectory directory;
    Shell("ffmpeg -nostdin -y " + Signal(44100, 2) + " -t 10 -c:a libmp3lame " +
          FakeDecoder::Quote(directory.Path("first.mp3")));
    Shell("ffmpeg -nostdin -y " + Signal(22050, 1) + " -t 10 -c:a libmp3lame " +
          FakeDecoder::Quote(directory.Path("second.mp3")));
    directory.WriteFile("joined.mp3", ReadWholeFile(directory.Path("first.mp3")) +
                                          ReadWholeFile(directory.Path("second.mp3")));
    const std::string path = directory.Path("joined.mp3");
    for (const Excerpt& excerpt : {Excerpt{0, 0}, Excerpt{3, 15}}) {
        SCOPED_TRACE(ExcerptName(excerpt));
        LibavStreamInput source;
        CountingSink sink;
        EXPECT_FALSE(source.StreamFile(path.c_str(), excerpt.offset, excerpt.duration, &sink));
        EXPECT_TRUE(source.Refused());
        EXPECT_GT(sink.count, 5u * 11025u);
        const std::string record = Record(path, excerpt, DecoderSource::External);
        EXPECT_EQ(record.find("error"), std::string::npos) << record;
        EXPECT_EQ(Record(path, excerpt, DecoderSource::InProcess), record);
    }
}

// A mono 16-bit WAV file at 11025 Hz of count zero samples, written in pieces.
void WriteSilentWav(const std::string& path, uint32_t count) {
    std::ofstream out(path, std::ios::binary);
    out << Wav("").substr(0, 40);
    const uint32_t bytes = 2 * count;
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((bytes >> (8 * i)) & 0xFF));
    const std::string zeros(1 << 20, '\0');
    for (uint64_t left = bytes; left > 0;) {
        const size_t piece = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
        out.write(zeros.data(), static_cast<std::streamsize>(piece));
        left -= piece;
    }
    ASSERT_TRUE(out.good()) << path;
}

// The in-process job feeds the pipeline while it decodes; its records must be those of
// the job that decoded the whole file first (with the program for a refused file).
TEST(LibavStreamInput, StreamedRecordsEqualTheWholeBufferRecords) {
    const TempDirectory directory;
    for (const CorpusFile& file : {kCorpus[0], kCorpus[9], kCorpus[16]}) {
        MakeCorpusFile(directory, file);
    }
    Shell("ffmpeg -nostdin -y " + Signal(44100, 2) + " " + Signal(22050, 1) +
          " -map 0:a -map 1:a -c:a flac " + FakeDecoder::Quote(directory.Path("two.mka")));
    WriteSilentWav(directory.Path("limit.wav"), Codegen::kMaxSamples);
    WriteSilentWav(directory.Path("over.wav"), Codegen::kMaxSamples + 1);
    if (HasFatalFailure()) return;
    const struct {
        const char* name;
        Excerpt excerpt;
    } cases[] = {{"stereo44.mp3", {0, 0}},  {"stereo44.mp3", {10, 20}}, {"stereo44.ogg", {3, 7}},
                 {"corrupt44.mp3", {0, 0}}, {"two.mka", {0, 0}},        {"missing.mp3", {0, 0}},
                 {"limit.wav", {0, 0}},     {"over.wav", {0, 0}}};
    int tag = 0;
    for (const auto& c : cases) {
        const std::string path = directory.Path(c.name);
        SCOPED_TRACE(c.name + ExcerptName(c.excerpt));
        std::string expected;
        {
            LibavStreamInput source;
            source.ProcessFile(path.c_str(), c.excerpt.offset, c.excerpt.duration);
            if (source.Refused()) {
                FfmpegStreamInput program;
                program.ProcessFile(path.c_str(), c.excerpt.offset, c.excerpt.duration);
                expected =
                    WholeBufferRecord(program, path, c.excerpt.offset, c.excerpt.duration, ++tag);
            } else {
                expected =
                    WholeBufferRecord(source, path, c.excerpt.offset, c.excerpt.duration, ++tag);
            }
        }
        EXPECT_EQ(StreamedRecord(path, c.excerpt.offset, c.excerpt.duration, tag,
                                 DecoderSource::InProcess),
                  expected);
        if (std::string(c.name) == "over.wav") {
            EXPECT_EQ(expected, "thrown: File was too big\n");
        }
        if (std::string(c.name) == "limit.wav") {
            EXPECT_NE(expected.find("\"samples_decoded\":66977792,"), std::string::npos);
        }
    }
}

// The tool with --in-process loads the decoder module and prints the records the
// external decoder gives, file for file; it does so even where no decoder program can
// be found, so the records really come from the module.
TEST(LibavStreamInput, ToolGivesTheSameRecordsInProcess) {
    const TempDirectory directory;
    std::string list;
    for (const CorpusFile& file : {kCorpus[0], kCorpus[4], kCorpus[9], kCorpus[15]}) {
        MakeCorpusFile(directory, file);
        list += directory.Path(file.name) + "\n";
    }
    list += directory.Path("missing.wav") + "\n";
    const TempDirectory scratch;
    for (const std::vector<std::string>& times :
         {std::vector<std::string>{}, std::vector<std::string>{"10", "20"}}) {
        std::vector<std::string> external_args = {"-s"};
        external_args.insert(external_args.end(), times.begin(), times.end());
        std::vector<std::string> in_process_args = {"--in-process", "-s"};
        in_process_args.insert(in_process_args.end(), times.begin(), times.end());
        const ProgramResult external =
            RunProgram(QUORVEL_CODEGEN_EXE, external_args, list, scratch.Directory());
        const TempDirectory no_programs;
        ProgramOptions without_decoder;
        without_decoder.path_prefix = no_programs.Directory();
        without_decoder.replace_path = true;
        const ProgramResult in_process = RunProgram(QUORVEL_CODEGEN_EXE, in_process_args, list,
                                                    scratch.Directory(), without_decoder);
        ASSERT_EQ(external.status, 0) << external.err;
        ASSERT_EQ(in_process.status, 0) << in_process.err;
        std::string problem;
        std::vector<std::string> expected = ArrayElements(external.out, &problem);
        std::vector<std::string> actual = ArrayElements(in_process.out, &problem);
        ASSERT_EQ(problem, "");
        ASSERT_EQ(expected.size(), 5u);
        ASSERT_EQ(actual.size(), 5u);
        std::vector<std::string> by_tag_expected(5), by_tag_actual(5);
        for (size_t i = 0; i < 5; ++i) {
            by_tag_expected.at(RecordTag(expected[i])) = WithoutTimes(expected[i]);
            by_tag_actual.at(RecordTag(actual[i])) = WithoutTimes(actual[i]);
        }
        EXPECT_EQ(by_tag_actual, by_tag_expected);
    }
}

}  // namespace
