// quorvel-codegen stopped by SIGINT, SIGTERM and SIGHUP while it runs: real signals sent to
// the built program while a fake decoder holds some files back. The output must be a
// complete JSON array (or complete JSON lines) of exactly the records finished before the
// signal, a record being written must be completed, a second signal must end the program
// at once, a signal ignored by the caller must stay ignored, and the exit status must be
// 128 + the signal number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_records.h"
#include "fake_decoder.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

// The decoder logs each input it starts on; an input ending in ".hold" is written only
// once the file "release" exists (or after 30 s).
const char kDecoderBody[] =
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = -i ]; then input=$2; shift; fi\n"
    "  shift\n"
    "done\n"
    "printf '%s\\n' \"$input\" >> \"$FAKE_DIR/started\"\n"
    "case \"$input\" in\n"
    "  *.hold) i=0; while [ ! -e \"$FAKE_DIR/release\" ] && [ $i -lt 600 ]; do\n"
    "            sleep 0.05; i=$((i + 1)); done ;;\n"
    "esac\n"
    "cat -- \"$input\"";

// Waits for condition, checking every 10 ms, for at most timeout; gives its last value.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The program running as a child: standard input from a file, standard error to a file,
// standard output to a file or to a pipe read by the test. The stop signals have their
// default action in the child, whatever the test process was started with, except the
// one the test asks to be ignored.
class RunningProgram {
  public:
    struct Setup {
        std::vector<std::string> args;
        std::string input;
        bool output_pipe = false;  // standard output is a pipe of one page
        int ignored_signal = 0;
    };

    RunningProgram(const Setup& setup, const std::string& scratch, const std::string& path_prefix)
        : out_path_(scratch + "/stdout"), err_path_(scratch + "/stderr") {
        const std::string in_path = scratch + "/stdin";
        std::ofstream(in_path, std::ios::binary) << setup.input;
        std::vector<std::string> copies = {QUORVEL_CODEGEN_EXE};
        copies.insert(copies.end(), setup.args.begin(), setup.args.end());
        std::vector<char*> argv;
        for (std::string& arg : copies) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        std::string path = "PATH=" + path_prefix + ":" + (getenv("PATH") ? getenv("PATH") : "");
        int pipe_ends[2] = {-1, -1};
        if (setup.output_pipe) {
            EXPECT_EQ(pipe(pipe_ends), 0);
            // One page: a record longer than that keeps the program inside its write.
            pipe_capacity_ = fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
            EXPECT_GT(pipe_capacity_, 0);
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int in = open(in_path.c_str(), O_RDONLY);
            const int out = setup.output_pipe
                                ? pipe_ends[1]
                                : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(120);
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int number : {SIGHUP, SIGINT, SIGTERM})
                signal(number, number == setup.ignored_signal ? SIG_IGN : SIG_DFL);
            putenv(&path[0]);
            execv(argv[0], argv.data());
            _exit(123);
        }
        if (setup.output_pipe) {
            close(pipe_ends[1]);
            out_fd_ = pipe_ends[0];
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
    }

    void Signal(int number) const { ASSERT_EQ(kill(pid_, number), 0); }

    // True once no signal is pending for the program: it has been delivered, to a
    // handler or to its default action.
    bool SignalsDelivered() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        bool pending = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
                pending = pending || line.find_first_not_of("0\t ", 7) != std::string::npos;
        }
        return !pending;
    }

    // Bytes waiting in the output pipe, and whether it is full.
    int Buffered() const {
        int available = 0;
        return ioctl(out_fd_, FIONREAD, &available) == 0 ? available : -1;
    }
    bool OutputPipeFull() const { return Buffered() >= pipe_capacity_; }
    int PipeCapacity() const { return pipe_capacity_; }

    // The exit status once the program has exited within the timeout; -1 when it ended by
    // a signal, -2 when it was still running (it is then killed).
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const bool exited =
            WaitFor([&] { return waitpid(pid_, &wait_status_, WNOHANG) == pid_; }, timeout);
        if (!exited) return -2;  // the destructor kills it
        pid_ = -1;
        return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
    }

    // Everything written to the pipe until the program closes it.
    std::string ReadPipeToEnd() const {
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = read(out_fd_, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(got));
        return text;
    }

    // Closes the test's end of the output pipe: the program's writes fail from then on.
    void CloseOutputPipe() {
        close(out_fd_);
        out_fd_ = -1;
    }
    // Whether the program ended by the signal (after Wait).
    bool KilledBy(int number) const {
        return WIFSIGNALED(wait_status_) && WTERMSIG(wait_status_) == number;
    }

    std::string Out() const { return ReadWholeFile(out_path_); }
    std::string Err() const { return ReadWholeFile(err_path_); }

  private:
    const std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int pipe_capacity_ = 0;
    int wait_status_ = 0;
};

// Reaps the children of the test process until none is left: the decoders that a
// stopped program left running come to the test (AdoptOrphans). False if some are still
// running after the timeout.
bool AllChildrenEnd(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    return WaitFor(
        [] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        },
        timeout);
}

// The number of records in the output so far (each has one "tag").
int RecordsSoFar(const std::string& out) {
    int count = 0;
    for (size_t at = 0; (at = out.find("\"tag\":", at)) != std::string::npos; ++at) ++count;
    return count;
}

// The lines of JSON Lines output, checked to be complete lines.
std::vector<std::string> Lines(const std::string& out, std::string* problem) {
    std::vector<std::string> lines;
    problem->clear();
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    if (start != out.size()) *problem = "the last line is not complete";
    return lines;
}

class BatchSignals : public ::testing::Test {
  protected:
    BatchSignals() : decoder_(kDecoderBody) {}

    void SetUp() override {
        ASSERT_TRUE(AdoptOrphans());
        const std::vector<float> music = test_signals::Music(2 * 11025, 3);
        for (float x : music) pcm_.push_back(static_cast<int16_t>(std::lrint(x * 32767.0f)));
    }
    // Lets the decoders still holding files go: left behind by the stopped program, they
    // end as soon as they write to its closed output.
    void TearDown() override {
        decoder_.WriteFile("release", "");
        EXPECT_TRUE(AllChildrenEnd()) << "decoders still running";
    }

    std::string AudioFile(const std::string& name) {
        files_.WriteFile(name, PcmBytes(pcm_));
        return files_.Path(name);
    }
    int Started(const std::string& ending) {
        std::istringstream log(ReadWholeFile(decoder_.Path("started")));
        int count = 0;
        for (std::string line; std::getline(log, line);)
            count += line.size() >= ending.size() &&
                     line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
        return count;
    }
    std::unique_ptr<RunningProgram> Start(const RunningProgram::Setup& setup) {
        return std::make_unique<RunningProgram>(setup, files_.Directory(), decoder_.Directory());
    }

    // The records by tag, without their timings; each tag once.
    static std::map<int, std::string> ByTag(const std::vector<std::string>& records) {
        std::map<int, std::string> by_tag;
        for (const std::string& record : records)
            EXPECT_TRUE(by_tag.emplace(RecordTag(record), WithoutTimes(record)).second) << record;
        return by_tag;
    }

    TempDirectory files_;
    FakeDecoder decoder_;
    std::vector<int16_t> pcm_;
};

TEST_F(BatchSignals, StopSignalLeavesTheRecordsFinishedSoFar) {
    // Tags 0 and 1 are held by the decoder; 2 to 4 end at once (the last files start
    // first). The records of an unhindered run are the reference.
    const std::vector<std::string> names = {AudioFile("h0.hold"), AudioFile("h1.hold"),
                                            AudioFile("q2.raw"), AudioFile("q3.raw"),
                                            AudioFile("q4.raw")};
    std::string list;
    for (const std::string& name : names) list += name + "\n";
    decoder_.WriteFile("release", "");
    const ProgramResult whole = RunProgram(QUORVEL_CODEGEN_EXE, {"-s"}, list, files_.Directory(),
                                           ProgramOptions{decoder_.Directory()});
    ASSERT_EQ(whole.status, 0);
    std::string problem;
    const std::map<int, std::string> reference = ByTag(ArrayElements(whole.out, &problem));
    ASSERT_EQ(problem, "");
    ASSERT_EQ(reference.size(), 5u);

    struct Case {
        int signal, status;
        bool json_lines, list_mode;
    } cases[] = {
        {SIGINT, 130, false, true},   {SIGTERM, 143, false, true}, {SIGHUP, 129, false, true},
        {SIGINT, 130, true, true},    {SIGTERM, 143, true, true},  {SIGHUP, 129, true, true},
        {SIGTERM, 143, false, false}, {SIGINT, 130, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.json_lines ? ", JSON lines" : "") +
                     (c.list_mode ? ", -s" : ", one file"));
        std::remove(decoder_.Path("release").c_str());
        std::remove(decoder_.Path("started").c_str());
        RunningProgram::Setup setup;
        if (c.json_lines) setup.args.push_back("--json-lines");
        setup.args.push_back(c.list_mode ? "-s" : names[0]);
        setup.input = list;
        const auto program = Start(setup);
        // Signalled once the quick files are written and a held one has started.
        const int finished = c.list_mode ? 3 : 0;
        ASSERT_TRUE(WaitFor([&] {
            return RecordsSoFar(program->Out()) == finished && Started(".hold") >= 1;
        })) << program->Out();
        program->Signal(c.signal);
        EXPECT_EQ(program->Wait(), c.status);
        const std::string out = program->Out();
        EXPECT_EQ(program->Err(), "");
        std::vector<std::string> records;
        if (c.json_lines) {
            records = Lines(out, &problem);
        } else {
            records = ArrayElements(out, &problem);
            if (finished == 0) {
                EXPECT_EQ(out, "[\n]\n");
            }
        }
        EXPECT_EQ(problem, "") << out;
        const std::map<int, std::string> got = ByTag(records);
        EXPECT_EQ(got.size(), static_cast<size_t>(finished));
        for (const auto& [tag, record] : got) {
            EXPECT_TRUE(tag >= 2) << "a held file has a record: " << record;
            if (reference.count(tag)) {
                EXPECT_EQ(record, reference.at(tag));
            }
        }
        decoder_.WriteFile("release", "");
        EXPECT_TRUE(AllChildrenEnd()) << "decoders still running";
    }
}

// A record longer than the output pipe, with a held file that keeps the run from ending:
// the program is inside the record's write until the test reads the pipe.
class StuckRecord : public BatchSignals {
  protected:
    void SetUp() override {
        BatchSignals::SetUp();
        // A name that cannot exist gives a "could not decode" record of its own length.
        long_name_ = "/nonexistent/" + std::string(300000, 'x') + ".raw";
        list_ = AudioFile("h0.hold") + "\n" + long_name_ + "\n";
        full_output_ = "[\n" + CouldNotDecode(long_name_, 1) + "\n]\n";
    }

    // Starts the run and waits until its record fills the pipe and the held file runs.
    std::unique_ptr<RunningProgram> StartStuck() {
        RunningProgram::Setup setup;
        setup.args = {"-s"};
        setup.input = list_;
        setup.output_pipe = true;
        std::remove(decoder_.Path("started").c_str());
        auto program = Start(setup);
        EXPECT_TRUE(WaitFor([&] { return program->OutputPipeFull() && Started(".hold") == 1; }));
        EXPECT_LT(program->PipeCapacity(), static_cast<int>(full_output_.size()));
        return program;
    }

    std::string long_name_, list_, full_output_;
};

TEST_F(StuckRecord, RecordBeingWrittenIsCompletedBeforeTheArrayIsClosed) {
    const auto program = StartStuck();
    program->Signal(SIGINT);
    // The handler has run while the record was stuck in the pipe.
    ASSERT_TRUE(WaitFor([&] { return program->SignalsDelivered(); }));
    EXPECT_TRUE(program->OutputPipeFull());
    EXPECT_EQ(program->ReadPipeToEnd(), full_output_);
    EXPECT_EQ(program->Wait(), 130);
}

TEST_F(StuckRecord, SecondSignalEndsTheProgramAtOnce) {
    const auto program = StartStuck();
    program->Signal(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return program->SignalsDelivered(); }));
    program->Signal(SIGTERM);
    // It exits without the pipe being read: the record stays cut where the pipe filled.
    EXPECT_EQ(program->Wait(), 130);
    EXPECT_EQ(program->ReadPipeToEnd(),
              full_output_.substr(0, static_cast<size_t>(program->PipeCapacity())));
}

TEST_F(StuckRecord, ReaderGoneAfterTheSignalKeepsItsStatus) {
    // A reader killed by the same Ctrl-C: the stop's status, not death by SIGPIPE.
    const auto stopped = StartStuck();
    stopped->Signal(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return stopped->SignalsDelivered(); }));
    stopped->CloseOutputPipe();
    EXPECT_EQ(stopped->Wait(), 130);

    // Without a stop signal a reader that goes away ends the run by SIGPIPE, as ever.
    const auto unstopped = StartStuck();
    unstopped->CloseOutputPipe();
    EXPECT_EQ(unstopped->Wait(), -1);
    EXPECT_TRUE(unstopped->KilledBy(SIGPIPE));
}

TEST_F(BatchSignals, SignalIgnoredByTheCallerStaysIgnored) {
    RunningProgram::Setup setup;
    setup.args = {AudioFile("h0.hold")};
    setup.ignored_signal = SIGHUP;
    const auto program = Start(setup);
    ASSERT_TRUE(WaitFor([&] { return Started(".hold") == 1; }));
    program->Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return program->SignalsDelivered(); }));
    decoder_.WriteFile("release", "");
    EXPECT_EQ(program->Wait(), 0);
    std::string problem;
    EXPECT_EQ(ArrayElements(program->Out(), &problem).size(), 1u);
    EXPECT_EQ(problem, "");
}

}  // namespace
