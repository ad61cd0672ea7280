// Tests of the command-line batch driver: the thread count rule, the list reader and the
// array framing in-process, and the built quorvel-codegen end to end with a fake decoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "common/progress_line.h"
#include "common/worker_pool.h"
#include "fake_decoder.h"
#include "program_run.h"
#include "quorvel-codegen/options.h"
#include "quorvel-codegen/record_output.h"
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

TEST(RecordFraming, FramesEachRecord) {
    const RecordFormat kArray = RecordFormat::kArray, kLines = RecordFormat::kLines;
    const Separator kBefore = Separator::kBeforeNext, kAfter = Separator::kAfterRecord;
    struct Case {
        RecordFormat format;
        Separator separator;
        int count, done;
        const char* expected;
    } cases[] = {
        {kArray, kBefore, 1, 1, "[\n{\"a\":1}\n]\n"}, {kArray, kAfter, 1, 1, "[\n{\"a\":1}\n]\n"},
        {kArray, kBefore, 3, 1, "[\n{\"a\":1}"},      {kArray, kAfter, 3, 1, "[\n{\"a\":1},\n"},
        {kArray, kBefore, 3, 2, ",\n{\"a\":1}"},      {kArray, kAfter, 3, 2, "{\"a\":1},\n"},
        {kArray, kBefore, 3, 3, ",\n{\"a\":1}\n]\n"}, {kArray, kAfter, 3, 3, "{\"a\":1}\n]\n"},
        {kLines, kBefore, 1, 1, "{\"a\":1}\n"},       {kLines, kAfter, 3, 1, "{\"a\":1}\n"},
        {kLines, kBefore, 3, 3, "{\"a\":1}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FramedRecord("{\"a\":1}", c.format, c.separator, c.count, c.done), c.expected)
            << static_cast<int>(c.format) << static_cast<int>(c.separator) << ": " << c.count
            << " files, " << c.done << " printed";
    }
    // A whole run gives the same bytes with either separator.
    for (int count : {1, 2, 5}) {
        std::string before, after;
        for (int done = 1; done <= count; ++done) {
            const std::string record = "{\"tag\":" + std::to_string(done) + "}";
            before += FramedRecord(record, kArray, kBefore, count, done);
            after += FramedRecord(record, kArray, kAfter, count, done);
        }
        EXPECT_EQ(before, after) << count << " files";
    }
}

TEST(RecordFraming, StoppedRunStillEndsInAWholeArray) {
    for (int written = 0; written < 4; ++written) {
        std::string out;
        for (int done = 1; done <= written; ++done)
            out += FramedRecord("{\"tag\":" + std::to_string(done) + "}", RecordFormat::kArray,
                                Separator::kBeforeNext, 4, done);
        out += ClosingText(RecordFormat::kArray, Separator::kBeforeNext, written);
        std::string problem;
        EXPECT_EQ(ArrayElements(out, &problem).size(), static_cast<size_t>(written)) << out;
        EXPECT_EQ(problem, "") << out;
    }
    EXPECT_EQ(ClosingText(RecordFormat::kArray, Separator::kBeforeNext, 0), "[\n]\n");
    EXPECT_EQ(ClosingText(RecordFormat::kArray, Separator::kBeforeNext, 2), "\n]\n");
    // On a terminal the comma has been written already; the bracket goes on a line below.
    EXPECT_EQ(ClosingText(RecordFormat::kArray, Separator::kAfterRecord, 0), "[\n]\n");
    EXPECT_EQ(ClosingText(RecordFormat::kArray, Separator::kAfterRecord, 2), "]\n");
    EXPECT_EQ(ClosingText(RecordFormat::kLines, Separator::kBeforeNext, 0), "");
    EXPECT_EQ(ClosingText(RecordFormat::kLines, Separator::kBeforeNext, 3), "");
}

TEST(NumberArgumentWarning, OnlyForTextThatIsNotAnInt) {
    struct Case {
        const char* text;
        const char* warning;  // "" for none
    } cases[] = {
        {"0", ""},
        {"30", ""},
        {"-5", ""},
        {"+7", ""},
        {"2147483647", ""},
        {"-2147483648", ""},
        {"b.ogg", "start offset 'b.ogg' is not a number; using 0"},
        {"", "start offset '' is not a number; using 0"},
        {"12s", "start offset '12s' is not a number; using 12"},
        {" 5", "start offset ' 5' is not a number; using 5"},
        {"1.5", "start offset '1.5' is not a number; using 1"},
        {"-", "start offset '-' is not a number; using 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_argument_warning("start offset", c.text), c.warning) << c.text;
    }
    // Beyond int, the warning gives what atoi makes of it on this system.
    for (const char* text : {"2147483648", "-99999999999999999999"}) {
        EXPECT_EQ(number_argument_warning("start offset", text),
                  "start offset '" + std::string(text) + "' is out of range; using " +
                      std::to_string(std::atoi(text)));
    }
    EXPECT_EQ(number_argument_warning("duration", "x"), "duration 'x' is not a number; using 0");
}

TEST(ProgressLineText, CountsRateAndTimeLeft) {
    struct Case {
        int done, total;
        double seconds;
        const char* expected;
    } cases[] = {
        {0, 40, 0.25, "0/40 files, 0.0 files/s, --:-- left"},
        {3, 40, 0.0, "3/40 files, 0.0 files/s, --:-- left"},
        {10, 40, 2.0, "10/40 files, 5.0 files/s, 0:06 left"},
        {10, 40, 2.1, "10/40 files, 4.8 files/s, 0:07 left"},  // 6.3 s, rounded up
        {40, 40, 8.0, "40/40 files, 5.0 files/s, 0:00 left"},
        {1, 2, 3600.0, "1/2 files, 0.0 files/s, 1:00:00 left"},
        {3, 199999, 0.5, "3/199999 files, 6.0 files/s, 9:15:33 left"},
        {1, 101, 3600.0, "1/101 files, 0.0 files/s, --:-- left"},  // 100 hours
        {1, 100, 3636.0, "1/100 files, 0.0 files/s, 99:59:24 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressLine::Text(c.done, c.total, c.seconds), c.expected)
            << c.done << " of " << c.total << " after " << c.seconds << " s";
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

// The fake decoder logs the input file name, waits at the barrier, then writes the PCM,
// after sleeping the seconds in the file "delay" (and a ".big" file those in "big_delay").
// A name ending in ".last" waits until "File was too big" shows in the file named in the
// file "watch" (the program's standard output), then 0.6 s more.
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
    "sleep \"$(cat \"$FAKE_DIR/delay\" 2>/dev/null || echo 0)\"\n"
    "case \"$input\" in\n"
    "  *.big) sleep \"$(cat \"$FAKE_DIR/big_delay\" 2>/dev/null || echo 0)\"\n"
    "         head -c 133955586 /dev/zero ;;\n"
    "  *.last) i=0; while ! grep -qs 'File was too big' \"$(cat \"$FAKE_DIR/watch\")\" &&\n"
    "            [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
    "          sleep 0.6; cat -- \"$input\" ;;\n"
    "  *) [ -f \"$input\" ] || exit 1; cat -- \"$input\" ;;\n"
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

    // Runs the program; with terminal_stderr its standard error is a pseudo-terminal (in
    // raw mode, so the bytes arrive unchanged) whose output is returned as err.
    RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                  bool terminal_stderr = false) {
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

        int terminal = -1;
        std::string terminal_name;
        if (terminal_stderr) {
            terminal = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(terminal, 0);
            EXPECT_EQ(grantpt(terminal), 0);
            EXPECT_EQ(unlockpt(terminal), 0);
            terminal_name = ptsname(terminal);
            termios mode;
            EXPECT_EQ(tcgetattr(terminal, &mode), 0);
            cfmakeraw(&mode);
            EXPECT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
        }

        const pid_t child = fork();
        if (child == 0) {
            const int in = open(in_path.c_str(), O_RDONLY);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = terminal_stderr
                                ? open(terminal_name.c_str(), O_RDWR | O_NOCTTY)
                                : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (terminal >= 0) close(terminal);
            if (in < 0 || out < 0 || err < 0) _exit(120);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            putenv(const_cast<char*>(path.c_str()));
            execv(argv[0], argv.data());
            _exit(121);
        }
        int wait_status = 0;
        std::string terminal_output;
        if (terminal >= 0) {
            // The terminal is read while the program runs, so that it never fills up. After
            // the program has exited, reading goes on until the terminal reports that no
            // writer is left (EIO, once everything written has been read), or, failing
            // that, until nothing has come for a second.
            EXPECT_EQ(fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
            for (bool exited = false;;) {
                if (!exited) exited = waitpid(child, &wait_status, WNOHANG) == child;
                pollfd ready = {terminal, POLLIN, 0};
                const int events = poll(&ready, 1, exited ? 1000 : 20);
                char chunk[4096];
                const ssize_t got = read(terminal, chunk, sizeof chunk);
                if (got > 0) {
                    terminal_output.append(chunk, static_cast<size_t>(got));
                } else if (exited && (got == 0 || errno == EIO || events == 0)) {
                    break;
                }
            }
            close(terminal);
        } else {
            EXPECT_EQ(waitpid(child, &wait_status, 0), child);
        }
        RunResult result;
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        result.out = ReadWhole(out_path);
        result.err = terminal_stderr ? terminal_output : ReadWhole(err_path);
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

// The lines of a text, sorted (messages of the workers come in any order).
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(BatchProgram, UndecodableFileGivesItsErrorRecord) {
    // A missing file, a directory and an empty file: the same record, with standard error
    // telling which it is. A file that holds no audio is not named.
    const std::string good0 = AudioFile("good0.raw", 3), good2 = AudioFile("good2.raw", 4);
    const std::string missing = dir_ + "/missing \"file\".raw", folder = dir_ + "/folder.raw",
                      empty = dir_ + "/empty.raw", noise = dir_ + "/noise.raw";
    std::filesystem::create_directory(folder);
    files_.WriteFile("empty.raw", "");
    files_.WriteFile("noise.raw", "x");  // one byte: not a whole sample
    const RunResult run = Run({"-s"}, good0 + "\n" + missing + "\n" + good2 + "\n" + folder + "\n" +
                                          empty + "\n" + noise + "\n");
    EXPECT_EQ(run.status, 0);
    const std::string program = QUORVEL_CODEGEN_EXE;
    std::vector<std::string> messages = {program + ": " + missing + ": no such file",
                                         program + ": " + folder + ": is a directory",
                                         program + ": " + empty + ": is empty"};
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(SortedLines(run.err), messages);
    const std::map<int, std::string> records = ByTag(Elements(run.out));
    ASSERT_EQ(records.size(), 6u);
    ExpectSuccessRecord(records.at(0), good0, 0, 0, 0);
    EXPECT_EQ(records.at(1),
              "{\"error\":\"could not decode\", \"tag\":1, "
              "\"metadata\":{\"filename\":\"" +
                  dir_ + "/missing \\\"file\\\".raw\"}}");
    ExpectSuccessRecord(records.at(2), good2, 2, 0, 0);
    for (const auto& [tag, name] : {std::pair<int, std::string>{3, folder}, {4, empty}, {5, noise}})
        EXPECT_EQ(records.at(tag),
                  "{\"error\":\"could not decode\", \"tag\":" + std::to_string(tag) +
                      ", \"metadata\":{\"filename\":\"" + name + "\"}}");

    // One file alone gets its message too.
    const RunResult alone = Run({folder});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, program + ": " + folder + ": is a directory\n");
}

TEST_F(BatchProgram, NumberArgumentThatIsNotANumberIsPointedOut) {
    // The record is what it always was (text reads like atoi); standard error says so.
    const std::string a = AudioFile("a.ogg", 30), b = AudioFile("b.ogg", 31);
    const std::string warning = std::string(QUORVEL_CODEGEN_EXE) + ": warning: ";
    struct Case {
        std::vector<std::string> args;
        int start_offset, duration;
        std::string err;
    } cases[] = {
        {{a, b}, 0, 0, warning + "start offset '" + b + "' is not a number; using 0\n"},
        {{a, "2", "10s"}, 2, 10, warning + "duration '10s' is not a number; using 10\n"},
        {{a, "x", "", "y"},
         0,
         0,
         warning + "start offset 'x' is not a number; using 0\n" + warning +
             "duration '' is not a number; using 0\n" + warning +
             "fourth number 'y' is not a number; using 0\n"},
        {{a, "2", "10", "0", "anything"}, 2, 10, ""},  // arguments after the fourth: ignored
        {{a, "98778170"}, 98778170, 0, ""},            // the latest start the codes hold
    };
    for (const Case& c : cases) {
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.status, 0) << c.args[1];
        EXPECT_EQ(run.err, c.err);
        const std::vector<std::string> elements = Elements(run.out);
        ASSERT_EQ(elements.size(), 1u) << run.out;
        ExpectSuccessRecord(elements[0], a, 0, c.start_offset, c.duration);
    }
}

TEST_F(BatchProgram, StartOffsetPastTheLatestIsPointedOut) {
    const std::string a = AudioFile("a.ogg", 30);
    const RunResult run = Run({a, "98778171"});
    EXPECT_EQ(run.err.find(std::string(QUORVEL_CODEGEN_EXE) +
                           ": warning: start offset 98778171 is past 98778170, the latest whose "
                           "code times fit; audio there is refused (\"Start offset too large\")\n"),
              0u)
        << run.err;
    // The file gives audio there, and its record is the pipeline's refusal.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("{\"error\":\"Start offset too large\", \"tag\":0"), std::string::npos)
        << run.out;
}

TEST_F(BatchProgram, JsonLinesHoldTheSameRecordsOnePerLine) {
    std::vector<std::string> files;
    std::string list;
    for (int i = 0; i < 4; ++i) {
        files.push_back(AudioFile("l" + std::to_string(i) + ".raw", 50 + i));
        list += files.back() + "\n";
    }
    list += dir_ + "/missing.raw\n";
    const RunResult array = Run({"-s", "1", "30"}, list);
    const RunResult lines = Run({"--json-lines", "-s", "1", "30"}, list);
    EXPECT_EQ(lines.status, 0);
    EXPECT_EQ(lines.err, array.err);
    std::vector<std::string> records;
    std::size_t start = 0;
    for (std::size_t end; (end = lines.out.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(lines.out.substr(start, end - start));
    EXPECT_EQ(start, lines.out.size()) << "the last line is not complete";
    const std::map<int, std::string> by_tag = ByTag(records), in_array = ByTag(Elements(array.out));
    ASSERT_EQ(by_tag.size(), 5u);
    ASSERT_EQ(in_array.size(), 5u);
    for (int tag = 0; tag < 4; ++tag) {
        ExpectSuccessRecord(by_tag.at(tag), files[tag], tag, 1, 30);
        EXPECT_EQ(WithoutTimes(by_tag.at(tag)), WithoutTimes(in_array.at(tag)));
    }
    EXPECT_EQ(by_tag.at(4), in_array.at(4));

    const RunResult one = Run({"--json-lines", files[0]});
    EXPECT_EQ(one.status, 0);
    ASSERT_FALSE(one.out.empty());
    EXPECT_EQ(one.out.find('\n'), one.out.size() - 1) << one.out;
    ExpectSuccessRecord(one.out.substr(0, one.out.size() - 1), files[0], 0, 0, 0);
}

TEST_F(BatchProgram, MessagesInTheSameFileAsTheRecordsStandOnTheirOwnLines) {
    // Standard output and standard error on one file (2>&1): each record's line is
    // completed at once, so that the messages of the missing files, which come between
    // the records, never land inside a line.
    std::string list;
    for (int i = 0; i < 8; ++i) list += dir_ + "/missing" + std::to_string(i) + ".raw\n";
    for (int i = 0; i < 8; ++i) list += AudioFile("s" + std::to_string(i) + ".raw", 60 + i) + "\n";
    files_.WriteFile("list", list);
    const std::string command = "PATH='" + decoder_.Directory() + "':\"$PATH\" '" +
                                QUORVEL_CODEGEN_EXE + "' -s < '" + files_.Path("list") + "' > '" +
                                files_.Path("both") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::istringstream both(ReadWhole(files_.Path("both")));
    std::string records;
    int messages = 0;
    for (std::string line; std::getline(both, line);) {
        if (line.rfind(QUORVEL_CODEGEN_EXE, 0) == 0) {
            EXPECT_NE(line.find("/missing"), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - 14), ": no such file") << line;
            ++messages;
        } else {
            EXPECT_EQ(line.find(QUORVEL_CODEGEN_EXE), std::string::npos) << line;
            records += line + "\n";
        }
    }
    EXPECT_EQ(messages, 8);
    EXPECT_EQ(ByTag(Elements(records)).size(), 16u);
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

std::string UsageText() {
    return std::string("Usage: ") + QUORVEL_CODEGEN_EXE +
           " [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is set)]\n";
}

const char kVersionLine[] = "quorvel-codegen " QUORVEL_TOOL_VERSION " (algorithm version 4.12)\n";

TEST_F(BatchProgram, HelpAndVersionGoToStandardOutput) {
    const std::string file = AudioFile("a.raw", 8);
    const RunResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The help starts with the usage text and covers options, records, decoder and status.
    EXPECT_EQ(help.out.substr(0, UsageText().size()), UsageText());
    for (const char* topic : {"\n  --in-process ", "\n  --help ", "\n  --version ", "\n  -- ",
                              "\"code_count\":", "\"error\":\"could not decode\"", "PATH",
                              "\nExit status:\n", "\n  255 "}) {
        EXPECT_NE(help.out.find(topic), std::string::npos) << topic;
    }

    // Whatever follows, --help and --version win; --help wins over --version.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, kVersionLine},
        {{"--version", "-s"}, kVersionLine},
        {{"--in-process", "--version", file, "1", "2", "3"}, kVersionLine},
        {{"--help", "-s"}, help.out},
        {{"--version", "--help", file}, help.out},
    };
    for (const Case& c : cases) {
        const RunResult run = Run(c.args, file + "\n");
        EXPECT_EQ(run.status, 0) << c.args[0];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_FALSE(decoder_.Exists("log")) << "the decoder ran";
}

TEST_F(BatchProgram, OptionsWithoutFileOrUnknownOption) {
    const std::string file = AudioFile("a.raw", 9);
    const std::string program = QUORVEL_CODEGEN_EXE;
    const auto unknown = [&](const std::string& option) {
        return program + ": unknown option " + option + "\n" + UsageText();
    };
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--"}, UsageText()},
        {{"--in-process"}, UsageText()},
        {{"--in-process", "--"}, UsageText()},
        {{"--bogus"}, unknown("--bogus")},
        {{"--bogus", file}, unknown("--bogus")},
        {{"--help", "--bogus"}, unknown("--bogus")},
        {{"--in-process", "--help=1", file}, unknown("--help=1")},
        {{"---", "-s"}, unknown("---")},
    };
    for (const Case& c : cases) {
        const RunResult run = Run(c.args, file + "\n");
        EXPECT_EQ(run.status, 255) << c.args[0];
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    if (!QUORVEL_TOOL_HAS_IN_PROCESS) {
        const RunResult run = Run({"--in-process", file});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.err, program + ": this build has no in-process decoder\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(decoder_.Exists("log")) << "the decoder ran";
}

TEST_F(BatchProgram, AfterDoubleDashAnOptionNameIsAFileName) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    for (const std::string name : {"--help", "--version", "--"}) {
        samples_[name] = samples_[AudioFile(name, 20 + static_cast<uint32_t>(name.size()))];
        const RunResult run = Run({"--", name, "0", "5"});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> elements = Elements(run.out);
        ASSERT_EQ(elements.size(), 1u) << run.out;
        ExpectSuccessRecord(elements[0], name, 0, 0, 5);
    }
    std::filesystem::current_path(previous);
}

// The roff source of the manual page, one string per line.
std::vector<std::string> ManPageLines() {
    std::ifstream in(QUORVEL_MAN_PAGE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Roff text with its escaped minus signs and quotes made plain.
std::string Unescape(std::string text) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"\\-", "-"}, {"\\(lq", "\""}, {"\\(rq", "\""}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    return text;
}

// The tags (".TP" then ".B tag") of the section of the manual page with the given title.
std::set<std::string> ManPageTags(const std::vector<std::string>& lines, const std::string& title) {
    std::set<std::string> tags;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH ", 0) == 0) inside = lines[i] == ".SH " + title;
        if (inside && lines[i] == ".TP" && i + 1 < lines.size() &&
            lines[i + 1].rfind(".B ", 0) == 0)
            tags.insert(Unescape(lines[i + 1].substr(3)));
    }
    return tags;
}

// The entries of --help: options ("  --x  text") and exit statuses ("  255  text").
std::set<std::string> HelpEntries(const std::string& help, bool statuses) {
    std::set<std::string> entries;
    const std::regex entry(statuses ? "^  ([0-9]+) " : "^  (--[a-z-]*) ");
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) entries.insert(match[1]);
    }
    return entries;
}

TEST_F(BatchProgram, ManPageAgreesWithHelpAndVersion) {
    const std::vector<std::string> lines = ManPageLines();
    ASSERT_GT(lines.size(), 20u) << QUORVEL_MAN_PAGE;
    const std::string help = Run({"--help"}).out;
    const std::set<std::string> options = HelpEntries(help, false);
    const std::set<std::string> statuses = HelpEntries(help, true);
    EXPECT_EQ(options,
              (std::set<std::string>{"--", "--help", "--in-process", "--json-lines", "--version"}));
    EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2", "129", "130", "143", "255"}));
    EXPECT_EQ(ManPageTags(lines, "OPTIONS"), options);
    EXPECT_EQ(ManPageTags(lines, "\"EXIT STATUS\""), statuses);

    // The usage text, the version in the title line and the --version example.
    std::string page;
    for (const std::string& line : lines) page += Unescape(line) + "\n";
    std::string usage = UsageText();
    usage.replace(usage.find(QUORVEL_CODEGEN_EXE), std::string(QUORVEL_CODEGEN_EXE).size(),
                  "quorvel-codegen");
    EXPECT_NE(page.find("\n" + usage), std::string::npos) << usage;
    EXPECT_EQ(lines[0].rfind(".TH QUORVEL-CODEGEN 1 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"quorvel " QUORVEL_TOOL_VERSION "\""), std::string::npos) << lines[0];
    std::string version = kVersionLine;
    version.pop_back();
    EXPECT_NE(page.find(version), std::string::npos) << version;

    // groff formats it without a warning.
    const std::string command =
        std::string("'") + QUORVEL_GROFF + "' -man -Tutf8 -ww -z '" + QUORVEL_MAN_PAGE + "' 2>&1";
    FILE* groff = popen(command.c_str(), "r");
    ASSERT_NE(groff, nullptr);
    std::string warnings;
    for (int c; (c = std::fgetc(groff)) != EOF;) warnings += static_cast<char>(c);
    EXPECT_EQ(pclose(groff), 0);
    EXPECT_EQ(warnings, "");
}

// A batch of about two seconds: 8 audio files; one of more samples than the pipeline
// takes, whose failure message comes after the progress line has been drawn (0.6 s in);
// and one audio file that ends 0.6 s after that message, so that the line is drawn again
// before the end.
class SlowBatch : public BatchProgram {
  protected:
    void SetUp() override {
        decoder_.WriteFile("delay", "0.05\n");
        decoder_.WriteFile("big_delay", "0.6\n");
        decoder_.WriteFile("watch", files_.Path("stdout"));
        files_.WriteFile("huge.big", "");
        list_ = AudioFile("a.last", 39) + "\n" + files_.Path("huge.big") + "\n";
        for (int i = 0; i < 8; ++i)
            list_ += AudioFile("s" + std::to_string(i) + ".raw", 40 + i) + "\n";
    }

    // The records of a run in tag order, without their timings, checked to be complete.
    std::vector<std::string> Records(const RunResult& run) {
        std::vector<std::string> records;
        for (const auto& [tag, record] : ByTag(Elements(run.out)))
            records.push_back(WithoutTimes(record));
        EXPECT_EQ(records.size(), 10u);
        return records;
    }

    std::string list_;
};

TEST_F(SlowBatch, ProgressLineOnlyOnATerminal) {
    const RunResult plain = Run({"-s"}, list_);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "File was too big\n\n");

    const RunResult terminal = Run({"-s"}, list_, true);
    EXPECT_EQ(terminal.status, 1);
    // Standard output is unchanged: the same framing, the same records (which complete in
    // an order of their own and carry their own timings), no terminal control bytes.
    EXPECT_EQ(Records(terminal), Records(plain));
    EXPECT_EQ(terminal.out.find_first_of("\r\033"), std::string::npos);

    // Standard error: progress lines, each drawn over the previous one and erased before
    // the message and at the end, and nothing else.
    const std::regex draw(
        "\r([0-9]+)/10 files, [0-9]+\\.[0-9] files/s, ([0-9]+:)?[0-9]+:[0-9][0-9] left\033\\[K|"
        "\r0/10 files, 0\\.0 files/s, --:-- left\033\\[K");
    const std::string erase = "\r\033[K", message = "File was too big\n\n";
    const std::string& err = terminal.err;
    bool shown = false;
    int draws = 0, last_done = 0, messages = 0;
    std::string previous;
    for (size_t at = 0; at < err.size();) {
        std::smatch match;
        if (std::regex_search(err.begin() + at, err.end(), match, draw,
                              std::regex_constants::match_continuous)) {
            const int done = match[1].matched ? std::stoi(match[1]) : 0;
            EXPECT_GE(done, last_done);
            EXPECT_LT(done, 10);
            last_done = done;
            shown = true;
            ++draws;
            previous = "draw";
            at += static_cast<size_t>(match.length(0));
        } else if (err.compare(at, erase.size(), erase) == 0) {
            EXPECT_TRUE(shown) << "erased with no line shown, at " << at;
            shown = false;
            previous = "erase";
            at += erase.size();
        } else if (err.compare(at, message.size(), message) == 0) {
            EXPECT_FALSE(shown) << "message written into the progress line";
            // The line was on the screen (drawn 250 ms in, the message comes after 600 ms)
            // and was erased just for the message.
            EXPECT_EQ(previous, "erase");
            EXPECT_GE(draws, 1);
            ++messages;
            previous = "message";
            at += message.size();
        } else {
            ADD_FAILURE() << "unexpected output at " << at << ": " << err.substr(at, 60);
            break;
        }
    }
    EXPECT_EQ(messages, 1);
    EXPECT_GE(draws, 2);
    // The run ends with the line erased, or with the message when the files after it
    // ended before the line was drawn again (a slow machine, the sanitizers).
    EXPECT_FALSE(shown) << "the line is left on the screen";
}

}  // namespace
