// Fault injection for the command-line batch driver, run as the built program: a batch
// mixing good files with failing, dying, odd and silent decoders, files that cannot be
// read or decoded and a file deleted after the list was read; a list with Windows line
// endings; a decoder that cannot be executed; and a list of 199999 names. Every file
// must be accounted for by exactly one record of the right kind, the array must be
// closed, and neither processes nor descriptors may leak into or out of the decoders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "expected_records.h"
#include "fake_decoder.h"
#include "job/codegen_file.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

// The decoder first lists its own descriptors (to fds.<pid>, from a subshell so that the
// listing's own redirection does not show), then waits until the file
// "*.victim" is gone (the ".killer" file's decoder removes it), so that no worker slot
// frees up before the victim has been deleted, then behaves by the input's ending.
// Names ending in ".wav" go to the real decoder program.
const char kDecoderBody[] =
    "(ls -l /proc/$$/fd/ > \"$FAKE_DIR/fds.$$\" 2>&1)\n"
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -i ]; then input=$2; fi\n"
    "  shift\n"
    "done\n"
    "case \"$input\" in\n"
    "  *.killer) rm -f \"${input%.killer}.victim\" ;;\n"
    "  *) i=0; while [ -e \"${input%/*}/file.victim\" ] && [ $i -lt 500 ]; do\n"
    "       sleep 0.02; i=$((i + 1)); done ;;\n"
    "esac\n"
    "case \"$input\" in\n"
    "  *.wav) exec /usr/bin/ffmpeg -nostdin -i \"$input\" -ac 1 -ar 11025 -f s16le - ;;\n"
    "  *.partial) head -c 30000 \"$input\"; exit 3 ;;\n"
    "  *.killed) head -c 300000 \"$input\"; kill -9 $$ ;;\n"
    "  *.odd) cat \"$input\"; printf x ;;\n"
    "  *.nothing) exit 0 ;;\n"
    "  *) cat \"$input\" ;;\n"
    "esac";

// The message of a file the program names on standard error, the name as it shows it.
std::string Message(const std::string& shown_name, const std::string& problem) {
    return std::string(QUORVEL_CODEGEN_EXE) + ": " + shown_name + ": " + problem;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of a text, sorted (the workers' messages come in any order).
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return Sorted(lines);
}

class BatchFaultTest : public ::testing::Test {
  protected:
    BatchFaultTest() : decoder_(kDecoderBody) {}

    void SetUp() override {
        ASSERT_TRUE(AdoptOrphans());
        // Readable and writable for the unprivileged user the program may run as.
        ASSERT_EQ(chmod(files_.Directory().c_str(), 0777), 0);
        ASSERT_EQ(chmod(decoder_.Directory().c_str(), 0777), 0);
        const std::vector<float> music = test_signals::Music(160000, 5);
        for (float x : music) pcm_.push_back(static_cast<int16_t>(std::lrint(x * 32767.0f)));
    }
    void TearDown() override { EXPECT_EQ(RemainingChildren(), 0) << "processes left behind"; }

    std::string RawFile(const std::string& name) {
        files_.WriteFile(name, PcmBytes(pcm_));
        return files_.Path(name);
    }

    // The success record's fixed parts for the first count samples, checked around the
    // two timings.
    void ExpectSuccess(const std::string& record, const std::string& name, int count, int tag) {
        std::vector<float> samples(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) samples[i] = static_cast<float>(pcm_[i]) / 32768.0f;
        const Codegen codegen(samples.data(), static_cast<unsigned int>(count), 0);
        EXPECT_GE(codegen.CodeCount(), 3);
        const std::string head = "{\"metadata\":{\"filename\":\"" + escape(name) +
                                 "\", \"samples_decoded\":" + std::to_string(count) +
                                 ", \"given_duration\":0, \"start_offset\":0, \"version\":4.12, "
                                 "\"codegen_time\":";
        const std::string tail = "}, \"code_count\":" + std::to_string(codegen.CodeCount()) +
                                 ", \"code\":\"" + codegen.CodeString() +
                                 "\", \"tag\":" + std::to_string(tag) + "}";
        ASSERT_GT(record.size(), head.size() + tail.size()) << record;
        EXPECT_EQ(record.substr(0, head.size()), head) << record;
        EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << "tag " << tag;
    }

    // Records by tag; every tag from 0 to count - 1 exactly once and nothing else.
    std::map<int, std::string> RecordsByTag(const ProgramResult& run, int count) {
        std::string problem;
        const std::vector<std::string> elements = ArrayElements(run.out, &problem);
        EXPECT_EQ(problem, "");
        std::map<int, std::string> records;
        for (const std::string& element : elements) {
            const int tag = RecordTag(element);
            EXPECT_TRUE(tag >= 0 && tag < count) << element;
            EXPECT_TRUE(records.emplace(tag, element).second) << "tag " << tag << " twice";
        }
        EXPECT_EQ(records.size(), static_cast<size_t>(count));
        return records;
    }

    // Every descriptor a decoder had besides its standard streams must be the decoder
    // script itself (the shell reads it): anything else leaked from the program.
    void ExpectNoInheritedDescriptors() {
        int listings = 0;
        for (const auto& entry : std::filesystem::directory_iterator(decoder_.Directory())) {
            const std::string file = entry.path().filename().string();
            if (file.compare(0, 4, "fds.") != 0) continue;
            ++listings;
            std::istringstream lines(ReadWholeFile(entry.path().string()));
            for (std::string line; std::getline(lines, line);) {
                const size_t arrow = line.find(" -> ");
                if (arrow == std::string::npos) continue;  // the "total" line
                const std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1,
                                                   arrow - line.rfind(' ', arrow - 1) - 1);
                const std::string target = line.substr(arrow + 4);
                if (fd == "0") continue;  // the program's own standard input
                if (fd == "1") {
                    EXPECT_EQ(target.compare(0, 5, "pipe:"), 0) << line;
                } else if (fd == "2") {
                    EXPECT_EQ(target, "/dev/null") << line;
                } else {
                    EXPECT_EQ(target, decoder_.Path("ffmpeg")) << "inherited: " << line;
                }
            }
        }
        EXPECT_GT(listings, 0) << "no decoder ran";
    }

    ProgramResult Run(const std::vector<std::string>& args, const std::string& input,
                      ProgramOptions options = ProgramOptions()) {
        if (options.path_prefix.empty()) options.path_prefix = decoder_.Directory();
        return RunProgram(QUORVEL_CODEGEN_EXE, args, input, files_.Directory(), options);
    }

    TempDirectory files_;
    FakeDecoder decoder_;
    std::vector<int16_t> pcm_;
};

TEST_F(BatchFaultTest, EveryFileOfAMixedBatchGetsItsRecord) {
    // Real files for the real decoder: a short WAV file, one cut short, an unreadable one,
    // and a directory.
    const std::string wav_pcm = PcmBytes(pcm_).substr(0, 2 * 44100);
    std::string wav = "RIFF";
    const auto word = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    word(36 + static_cast<uint32_t>(wav_pcm.size()), 4);
    wav += "WAVEfmt ";
    word(16, 4), word(1, 2), word(1, 2), word(11025, 4), word(22050, 4), word(2, 2), word(16, 2);
    wav += "data";
    word(static_cast<uint32_t>(wav_pcm.size()), 4);
    wav += wav_pcm;
    files_.WriteFile("good.wav", wav);
    files_.WriteFile("cut.wav", wav.substr(0, 30));
    files_.WriteFile("locked.wav", wav);
    ASSERT_EQ(chmod(files_.Path("locked.wav").c_str(), 0), 0);
    std::filesystem::create_directory(files_.Path("folder.wav"));

    struct Entry {
        std::string name;
        int samples;               // 0: "could not decode"
        std::string problem = "";  // what standard error says of it, if anything
    };
    const std::vector<Entry> entries = {
        {files_.Path("file.victim"), 0, "no such file"},  // tag 0 starts last; deleted by then
        {RawFile("a.raw"), 160000},
        {RawFile("b.partial"), 15000},
        {RawFile("c.killed"), 150000},
        {RawFile("d.odd"), 160000},
        {RawFile("e.nothing"), 0},
        {files_.Path("missing.raw"), 0, "no such file"},
        {files_.Path("good.wav"), 44100},
        {files_.Path("cut.wav"), 0},
        {files_.Path("locked.wav"), 0},
        {files_.Path("folder.wav"), 0, "is a directory"},
        {RawFile("f.raw"), 160000},
        {RawFile("g.raw"), 160000},
        {RawFile("file.killer"), 160000},  // the last entry starts first
    };
    RawFile("file.victim");
    std::string list;
    for (const Entry& entry : entries) list += entry.name + "\n";

    ProgramOptions options;
    options.as_nobody = true;
    const ProgramResult run = Run({"-s"}, list, options);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> messages;
    for (const Entry& entry : entries)
        if (!entry.problem.empty()) messages.push_back(Message(entry.name, entry.problem));
    EXPECT_EQ(SortedLines(run.err), Sorted(messages));
    const std::map<int, std::string> records = RecordsByTag(run, static_cast<int>(entries.size()));
    for (int tag = 0; tag < static_cast<int>(entries.size()); ++tag) {
        SCOPED_TRACE(entries[tag].name);
        if (records.count(tag) == 0) continue;
        if (entries[tag].samples == 0) {
            EXPECT_EQ(records.at(tag), CouldNotDecode(entries[tag].name, tag));
        } else {
            ExpectSuccess(records.at(tag), entries[tag].name, entries[tag].samples, tag);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(files_.Path("file.victim")));
    ExpectNoInheritedDescriptors();
}

TEST_F(BatchFaultTest, WindowsLineEndingsStayPartOfTheNames) {
    // The carriage return is part of each name: "a.raw\r" does not exist, while the file
    // "b.raw\r" does. Lines of "\r" alone are too short and dropped, "ab\r" is kept, and
    // the last line needs no line end. The records show the names without the carriage
    // return, which is a control character.
    RawFile("a.raw");
    const std::string b = RawFile("b.raw\r");
    const std::string list = files_.Path("a.raw") + "\r\n\r\n\n\r\n" + files_.Path("b.raw") +
                             "\r\nab\r\n\r\n" + files_.Path("missing.raw");
    const ProgramResult run = Run({"-s"}, list);
    EXPECT_EQ(run.status, 0);
    // The messages show the carriage return, so that the reason is plain.
    EXPECT_EQ(SortedLines(run.err), Sorted({Message(files_.Path("a.raw") + "\\r", "no such file"),
                                            Message("ab\\r", "no such file"),
                                            Message(files_.Path("missing.raw"), "no such file")}));
    const std::map<int, std::string> records = RecordsByTag(run, 4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.at(0), CouldNotDecode(files_.Path("a.raw\r"), 0));
    ExpectSuccess(records.at(1), b, 160000, 1);
    EXPECT_EQ(records.at(2), CouldNotDecode("ab\r", 2));
    EXPECT_EQ(records.at(3), CouldNotDecode(files_.Path("missing.raw"), 3));
    EXPECT_NE(records.at(0).find("a.raw\"}}"), std::string::npos) << "the CR was not dropped";
}

TEST_F(BatchFaultTest, DecoderThatIsNotExecutableGivesCouldNotDecodeForEveryFile) {
    ASSERT_EQ(chmod(decoder_.Path("ffmpeg").c_str(), 0644), 0);
    const std::vector<std::string> names = {RawFile("a.raw"), RawFile("b.raw"), RawFile("c.raw")};
    ProgramOptions options;
    options.path_prefix = decoder_.Directory();
    options.replace_path = true;  // nothing else to fall back on
    const ProgramResult run =
        Run({"-s"}, names[0] + "\n" + names[1] + "\n" + names[2] + "\n", options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::map<int, std::string> records = RecordsByTag(run, 3);
    for (int tag = 0; tag < 3 && records.count(tag); ++tag) {
        EXPECT_EQ(records.at(tag), CouldNotDecode(names[tag], tag));
    }
}

TEST_F(BatchFaultTest, ListOf199999NamesIsRunToTheEnd) {
    // Windows line endings and empty lines throughout; three of the names are files
    // (with the carriage return in their names), the rest do not exist.
    constexpr int kNames = 199999;
    const std::map<int, std::string> real = {{0, RawFile("first.raw\r")},
                                             {123456, RawFile("middle.raw\r")},
                                             {kNames - 1, RawFile("last.raw\r")}};
    std::string list;
    std::vector<std::string> names(kNames);
    for (int i = 0; i < kNames; ++i) {
        const auto found = real.find(i);
        names[i] = found != real.end() ? found->second
                                       : "/nonexistent/quorvel/" + std::to_string(i) + ".mp3\r";
        list += names[i].substr(0, names[i].size() - 1) + "\r\n";
        if (i % 1000 == 0) list += "\r\n\n";
    }
    const ProgramResult run = Run({"-s"}, list);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> messages;
    for (int i = 0; i < kNames; ++i) {
        if (real.count(i) == 0)
            messages.push_back(
                Message(names[i].substr(0, names[i].size() - 1) + "\\r", "no such file"));
    }
    EXPECT_TRUE(SortedLines(run.err) == Sorted(messages)) << "the messages of missing files";
    const std::map<int, std::string> records = RecordsByTag(run, kNames);
    ASSERT_EQ(records.size(), static_cast<size_t>(kNames));
    int wrong = 0;
    for (int i = 0; i < kNames; ++i) {
        if (real.count(i)) {
            ExpectSuccess(records.at(i), names[i], 160000, i);
        } else if (records.at(i) != CouldNotDecode(names[i], i) && ++wrong <= 5) {
            ADD_FAILURE() << "tag " << i << ": " << records.at(i);
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
