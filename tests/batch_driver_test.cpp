// Tests of the command-line batch driver: the thread count rule, the list reader and the
// array framing in-process, and the built quorvel-codegen end to end with a fake decoder.
#include "frontend/batch_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "test_signals.h"

namespace {

TEST(WorkerThreadCount, ClampsCoresThenLimitsToFiles) {
    struct Case {
        int cores, files, threads;
    } cases[] = {
        {1, 5, 2}, {16, 5, 5}, {16, 20, 8}, {-1, 5, 2}, {0, 5, 2},
        {2, 1, 1}, {4, 20, 4}, {8, 8, 8},   {9, 9, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(worker_thread_count(c.cores, c.files), c.threads)
            << c.cores << " cores, " << c.files << " files";
    }
}

std::vector<std::string> ReadList(const std::string& text) {
    std::istringstream in(text);
    return read_file_list(in);
}

std::string ListError(const std::string& text) {
    try {
        ReadList(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(ReadFileList, DropsShortLinesAndKeepsOthersByteForByte) {
    const std::vector<std::string> expected = {"abc", "x.mp3\r", " a b ", "\"q\\\xc3\xa9.flac",
                                               "last"};
    EXPECT_EQ(ReadList("\n\na\nab\nabc\nx.mp3\r\n a b \n\"q\\\xc3\xa9.flac\nzz\nlast"), expected);
    // A final line without newline counts once, and one with a newline the same.
    EXPECT_EQ(ReadList("abc\nlast\n"), (std::vector<std::string>{"abc", "last"}));
    EXPECT_EQ(ReadList("abc"), (std::vector<std::string>{"abc"}));
}

TEST(ReadFileList, EmptyListIsRefused) {
    for (const char* text : {"", "\n", "a\nbb\n\n", "ab"}) {
        EXPECT_EQ(ListError(text), "No files given.\n") << '"' << text << '"';
    }
}

std::string Names(std::size_t count, bool final_newline) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "name" + std::to_string(i);
        if (i + 1 < count || final_newline) text += '\n';
    }
    return text;
}

TEST(ReadFileList, AcceptsAtMost199999Names) {
    for (bool final_newline : {true, false}) {
        const std::vector<std::string> names = ReadList(Names(199999, final_newline));
        ASSERT_EQ(names.size(), 199999u);
        EXPECT_EQ(names.front(), "name0");
        EXPECT_EQ(names.back(), "name199998");
        EXPECT_EQ(ListError(Names(200000, final_newline)), "Too many files on stdin to process\n")
            << final_newline;
    }
    // Short lines do not count against the limit.
    EXPECT_EQ(ReadList(Names(199999, true) + "\n\nab\n").size(), 199999u);
}

// Runs print_json_to_screen with standard output sent to a temporary file.
std::string PrintedElement(const char* json, int count, int done) {
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    if (capture == nullptr) throw std::runtime_error("no temporary file");
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    print_json_to_screen(json, count, done);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

TEST(PrintJsonToScreen, FramesTheArray) {
    struct Case {
        int count, done;
        const char* expected;
    } cases[] = {
        {1, 1, "[\n{\"a\":1}\n]\n"}, {3, 1, "[\n{\"a\":1},\n"}, {3, 2, "{\"a\":1},\n"},
        {3, 3, "{\"a\":1}\n]\n"},    {2, 2, "{\"a\":1}\n]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrintedElement("{\"a\":1}", c.count, c.done), c.expected)
            << c.count << " files, " << c.done << " printed";
    }
}

// ---------------------------------------------------------------------------------------
// End to end: the built program, with a fake decoder first on the search path. The
// "audio files" are raw PCM files that the fake decoder copies to its output; a name
// ending in ".big" makes it write one sample more than the pipeline accepts.

// A time as the records print it: digits, a point and exactly six decimals.
bool IsSeconds(const std::string& text) {
    const std::size_t point = text.find('.');
    if (point == 0 || point == std::string::npos || text.size() != point + 7) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != point && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fake decoder logs the input file name, waits at the barrier, then writes the PCM.
// Barrier: no decoder goes on before the number of decoders written in the file
// "barrier" has started (or 10 s have passed), so the log shows which files started
// first even on a busy machine.
const char kDecoderBody[] =
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -i ]; then input=$2; shift; fi\n"
    "  shift\n"
    "done\n"
    "printf '%s\\n' \"$input\" >> \"$FAKE_DIR/log\"\n"
    "n=$(cat \"$FAKE_DIR/barrier\" 2>/dev/null || echo 0); i=0\n"
    "while [ \"$(wc -l < \"$FAKE_DIR/log\")\" -lt \"$n\" ] && [ $i -lt 200 ]; do\n"
    "  sleep 0.05; i=$((i + 1))\n"
    "done\n"
    "case \"$input\" in\n"
    "  *.big) head -c 133955586 /dev/zero ;;\n"
    "  *) [ -f \"$input\" ] || exit 1; cat \"$input\" ;;\n"
    "esac";

class BatchProgram : public ::testing::Test {
  protected:
    BatchProgram() : decoder_(kDecoderBody), dir_(files_.Directory()), log_(decoder_.Path("log")) {}

    // Writes a PCM file of a few seconds of music-like signal and remembers its samples.
    std::string AudioFile(const std::string& name, uint32_t seed) {
        const std::vector<float> signal = test_signals::Music(3 * 11025 + 777 * seed, seed);
        std::string pcm;
        std::vector<float> samples;
        for (float x : signal) {
            const int v = static_cast<int>(std::lround(x * 32767.0f));
            const int16_t s = static_cast<int16_t>(v);
            pcm += static_cast<char>(s & 0xFF);
            pcm += static_cast<char>((s >> 8) & 0xFF);
            samples.push_back(static_cast<float>(s) / 32768.0f);
        }
        files_.WriteFile(name, pcm);
        const std::string path = files_.Path(name);
        samples_[path] = samples;
        return path;
    }

    // The success record the program must print for path, up to its two timings.
    void ExpectSuccessRecord(const std::string& record, const std::string& path, int tag,
                             int start_offset, int duration) {
        const std::vector<float>& samples = samples_.at(path);
        Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), start_offset);
        const std::string head = "{\"metadata\":{\"filename\":\"" + path +
                                 "\", \"samples_decoded\":" + std::to_string(samples.size()) +
                                 ", \"given_duration\":" + std::to_string(duration) +
                                 ", \"start_offset\":" + std::to_string(start_offset) +
                                 ", \"version\":4.12, \"codegen_time\":";
        const std::string tail = "}, \"code_count\":" + std::to_string(codegen.CodeCount()) +
                                 ", \"code\":\"" + codegen.CodeString() +
                                 "\", \"tag\":" + std::to_string(tag) + "}";
        ASSERT_GT(record.size(), head.size() + tail.size()) << record;
        EXPECT_EQ(record.substr(0, head.size()), head);
        EXPECT_EQ(record.substr(record.size() - tail.size()), tail);
        const std::string middle =
            record.substr(head.size(), record.size() - head.size() - tail.size());
        const std::string separator = ", \"decode_time\":";
        const std::size_t split = middle.find(separator);
        ASSERT_NE(split, std::string::npos) << middle;
        EXPECT_TRUE(IsSeconds(middle.substr(0, split))) << middle;
        EXPECT_TRUE(IsSeconds(middle.substr(split + separator.size()))) << middle;
        EXPECT_FALSE(codegen.CodeString().empty());
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        const std::string in_path = files_.Path("stdin"), out_path = files_.Path("stdout"),
                          err_path = files_.Path("stderr");
        files_.WriteFile("stdin", input);
        std::vector<char*> argv;
        std::string program = QUORVEL_CODEGEN_EXE;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string path =
            "PATH=" + decoder_.Directory() + ":" + (getenv("PATH") ? getenv("PATH") : "");

        const pid_t child = fork();
        if (child == 0) {
            const int in = open(in_path.c_str(), O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(120);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            putenv(const_cast<char*>(path.c_str()));
            execv(argv[0], argv.data());
            _exit(121);
        }
        int wait_status = 0;
        EXPECT_EQ(waitpid(child, &wait_status, 0), child);
        RunResult result;
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        result.out = ReadWhole(out_path);
        result.err = ReadWhole(err_path);
        return result;
    }

    // The elements of the JSON array on standard output, each checked to be framed as one
    // line with a comma after every element but the last.
    static std::vector<std::string> Elements(const std::string& out) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(out.substr(start, end - start));
        EXPECT_EQ(start, out.size()) << "output does not end with a newline";
        EXPECT_GE(lines.size(), 3u) << out;
        if (lines.size() < 3) return {};
        EXPECT_EQ(lines.front(), "[");
        EXPECT_EQ(lines.back(), "]");
        std::vector<std::string> elements(lines.begin() + 1, lines.end() - 1);
        for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
            EXPECT_EQ(elements[i].back(), ',') << elements[i];
            elements[i].pop_back();
        }
        EXPECT_NE(elements.back().back(), ',');
        return elements;
    }

    static int Tag(const std::string& record) {
        const std::size_t at = record.find("\"tag\":");
        const bool found =
            at != std::string::npos && std::isdigit(static_cast<unsigned char>(record[at + 6]));
        EXPECT_TRUE(found) << record;
        return found ? std::atoi(record.c_str() + at + 6) : -1;
    }

    // The records by tag; each tag must appear once.
    static std::map<int, std::string> ByTag(const std::vector<std::string>& elements) {
        std::map<int, std::string> records;
        for (const std::string& element : elements) {
            const int tag = Tag(element);
            EXPECT_TRUE(records.emplace(tag, element).second) << "tag " << tag << " twice";
        }
        return records;
    }

    std::vector<std::string> DecoderLog() {
        std::vector<std::string> lines;
        std::istringstream in(ReadWhole(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDirectory files_;
    FakeDecoder decoder_;
    const std::string dir_, log_;
    std::map<std::string, std::vector<float>> samples_;
};

TEST_F(BatchProgram, OneFileIsAnArrayOfOneRecord) {
    const std::string file = AudioFile("one.raw", 1);
    const RunResult run = Run({file});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_GT(run.out.size(), 6u);
    EXPECT_EQ(run.out.substr(0, 2), "[\n");
    EXPECT_EQ(run.out.substr(run.out.size() - 3), "\n]\n");
    ExpectSuccessRecord(run.out.substr(2, run.out.size() - 5), file, 0, 0, 0);
}

TEST_F(BatchProgram, ListRunsEveryFileOnceWithItsTag) {
    for (int count : {3, 11}) {
        samples_.clear();
        std::remove(log_.c_str());
        std::vector<std::string> files;
        std::string list = "\nab\n";
        for (int i = 0; i < count; ++i) {
            files.push_back(AudioFile("list" + std::to_string(i) + ".raw", 10 + i));
            list += files.back() + "\n";
        }
        const int threads = worker_thread_count(getNumCores(), count);
        decoder_.WriteFile("barrier", std::to_string(threads) + "\n");
        const RunResult run = Run({"-s", "3", "20", "0", "ignored"}, list);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::map<int, std::string> records = ByTag(Elements(run.out));
        ASSERT_EQ(records.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(records.count(i), 1u) << "tag " << i;
            ExpectSuccessRecord(records.at(i), files[i], i, 3, 20);
        }

        // The last files of the list start first, one per worker; the others follow only
        // as workers finish.
        const std::vector<std::string> log = DecoderLog();
        ASSERT_EQ(log.size(), static_cast<std::size_t>(count));
        const std::set<std::string> first(log.begin(), log.begin() + threads);
        const std::set<std::string> expected(files.end() - threads, files.end());
        EXPECT_EQ(first, expected) << count << " files";
    }
}

TEST_F(BatchProgram, UndecodableFileGivesItsErrorRecord) {
    const std::string good0 = AudioFile("good0.raw", 3), good2 = AudioFile("good2.raw", 4);
    const std::string missing = dir_ + "/missing \"file\".raw";
    const RunResult run = Run({"-s"}, good0 + "\n" + missing + "\n" + good2 + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::map<int, std::string> records = ByTag(Elements(run.out));
    ASSERT_EQ(records.size(), 3u);
    ExpectSuccessRecord(records.at(0), good0, 0, 0, 0);
    EXPECT_EQ(records.at(1),
              "{\"error\":\"could not decode\", \"tag\":1, "
              "\"metadata\":{\"filename\":\"" +
                  dir_ + "/missing \\\"file\\\".raw\"}}");
    ExpectSuccessRecord(records.at(2), good2, 2, 0, 0);
}

TEST_F(BatchProgram, PipelineFailureBecomesAnErrorRecordAndStatus1) {
    const std::string good0 = AudioFile("good0.raw", 5), good2 = AudioFile("good2.raw", 6);
    files_.WriteFile("huge.big", "");  // the decoder source runs only for existing files
    const std::string big = files_.Path("huge.big");
    const RunResult run = Run({"-s"}, good0 + "\n" + big + "\n" + good2 + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "File was too big\n\n");
    const std::map<int, std::string> records = ByTag(Elements(run.out));
    ASSERT_EQ(records.size(), 3u);
    ExpectSuccessRecord(records.at(0), good0, 0, 0, 0);
    EXPECT_EQ(records.at(1),
              "{\"error\":\"File was too big\", \"tag\":1, "
              "\"metadata\":{\"filename\":\"" +
                  big + "\"}}");
    ExpectSuccessRecord(records.at(2), good2, 2, 0, 0);
}

TEST_F(BatchProgram, UsageAndListErrors) {
    const std::string usage =
        std::string("Usage: ") + QUORVEL_CODEGEN_EXE +
        " [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is set)]\n";
    const std::string file = AudioFile("a.raw", 7);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {{}, "", 255, usage},
        {{file, "0", "0", "1"}, "", 255, usage},
        {{"-s", "0", "0", "-2"}, file + "\n", 255, usage},
        {{"-s"}, "\na\nbb\n\n", 1, "No files given.\n\n"},
        {{"-s"}, "", 1, "No files given.\n\n"},
    };
    for (const Case& c : cases) {
        const RunResult run = Run(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(decoder_.Exists("log")) << "the decoder ran";
}

TEST_F(BatchProgram, TooLongListIsRefusedBeforeAnyJob) {
    const RunResult run = Run({"-s"}, Names(200000, false));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Too many files on stdin to process\n\n");
    EXPECT_EQ(run.out, "");
}

}  // namespace
