// quorvel serve, run as a child process on a free loopback port: its answers against
// what quorvel query prints for the same input, adds (its own and other processes'),
// the token off the loopback, errors, overload, timeouts and stopping on SIGTERM with
// requests in flight.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_decoder.h"
#include "json_lines.h"
#include "match_signals.h"
#include "program_run.h"
#include "sqlite_file.h"

namespace {

using match_signals::CodeStringOf;
using match_signals::Excerpt;
using Clock = std::chrono::steady_clock;

// A codegen record as quorvel-codegen prints it (the members the programs read).
std::string Record(const std::string& name, const std::string& code, double start_offset = 0) {
    // Name and code go in as they are, without JSON escaping, so a caller can put bytes that are
    // not UTF-8 into a name but must not pass quotes or backslashes. std::to_string writes six
    // decimals: 7.5 becomes 7.500000.
    return "{\"metadata\":{\"filename\":\"" + name +
           "\",\"start_offset\":" + std::to_string(start_offset) + "},\"code\":\"" + code + "\"}";
}

// A record with reference metadata, which matches of its reference carry.
std::string WithReference(const std::string& record) {
    // Cuts the closing brace off and writes it again after the new member. The record must
    // therefore end in that brace, with no newline behind it, which is why callers add their "\n"
    // after this call.
    return record.substr(0, record.size() - 1) + ",\"reference\":{\"title\":\"One\"}}";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A quorvel serve process, its standard error in a file; stopped with SIGTERM at the end.
class ServeProcess {
  public:
    // Passes a null token, so a QUORVEL_TOKEN set where the tests run is removed for the child and
    // cannot change the outcome.
    ServeProcess(const TempDirectory& dir, const std::vector<std::string>& args)
        : ServeProcess(dir, args, nullptr) {}
    // token: the environment's QUORVEL_TOKEN, unset when null.
    ServeProcess(const TempDirectory& dir, const std::vector<std::string>& args, const char* token)
        : err_path_(dir.Path("serve-" + std::to_string(++count_) + ".err")) {
        // execv wants writable char pointers. argv points into the strings of copies, so copies
        // must not change once the pointers are taken. Both are built before the fork, and the
        // child uses its own copy of that memory.
        std::vector<std::string> copies = {QUORVEL_EXE, "serve"};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : copies) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets /dev/null for standard input and output and the file for standard
            // error, where Port() and WaitFor() read it. It leaves with _exit, so the parent's
            // exit handlers and unflushed output are not run a second time.
            const int null = open("/dev/null", O_RDWR);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
                _exit(120);
            // Drops what was inherited from the test program, including sockets that are open
            // there. A copy kept in the server would hold a connection open after the test closed
            // its own end.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            if (token) {
                setenv("QUORVEL_TOKEN", token, 1);
            } else {
                unsetenv("QUORVEL_TOKEN");
            }
            // execv returns only when it fails. Status 123 then tells a program that could not be
            // started from the 120 of a failed redirection.
            execv(argv[0], argv.data());
            _exit(123);
        }
    }
    ~ServeProcess() {
        // Once Exited() has reaped the child, its process number may belong to another process, so
        // it is not signalled any more. A child still running is killed outright here; a test that
        // wants the orderly end and its exit status has to call Stop().
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the line "quorvel: listening on ADDR:PORT"; the port, or 0 when the
    // process exited first (Exited() then gives its status).
    int Port() {
        // Reads the whole error file again on each round, every 10 ms. Running out of the 60
        // seconds also gives 0, just as an early exit does, so callers check for a port above 0.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            const std::string err = Err();
            const size_t at = err.find("listening on ");
            const size_t end = err.find('\n', at);
            // The newline is required too: a line written only in part could end in 80 where the
            // port is 8080. When the text is absent, the search for the newline starts at npos and
            // finds nothing either.
            if (at != std::string::npos && end != std::string::npos) {
                return std::atoi(err.c_str() + err.rfind(':', end) + 1);
            }
            // With 0 ms this asks once and does not wait. Without it a server that refuses its
            // arguments would cost the full 60 seconds.
            if (Exited(0) != kRunning) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Waits until standard error holds text; false after the deadline.
    bool WaitFor(const std::string& text, int seconds = 30) {
        // Looks only at the file, not at the process: when the server has exited without writing
        // the text, this still waits until the deadline.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!Contains(Err(), text)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The exit status once the process has ended (waiting up to ms for it), kRunning
    // before, -1 when a signal ended it.
    int Exited(int ms = 30000) {
        // waitpid is tried before the deadline is looked at, so even ms = 0 asks once. A child can
        // be reaped only one time, so the result is kept in status_ and later calls return it at
        // once.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (status_ == kRunning) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (Clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return status_;
    }
    // Sends SIGTERM and gives the exit status.
    int Stop() {
        // A server that does not end within the default 30 seconds gives kRunning, which fails a
        // comparison with 0 just as a bad exit status does.
        if (status_ == kRunning) kill(pid_, SIGTERM);
        return Exited();
    }
    void Signal(int signal) const { kill(pid_, signal); }
    std::string Err() const { return ReadWholeFile(err_path_); }

    // Outside the exit statuses 0 to 255 and different from the -1 for a signal, so it cannot be
    // mistaken for an end of the process.
    static constexpr int kRunning = -1000;

  private:
    // Shared by all instances, so that several servers in one test directory write to serve-1.err,
    // serve-2.err and so on, and do not truncate each other's output.
    static inline int count_ = 0;
    std::string err_path_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// A connection written and read by hand, for requests sent in parts.
class RawConnection {
  public:
    RawConnection(const std::string& host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        // The outcome is kept and not asserted, because one test expects the connection to fail
        // once the server has gone.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Bounds each recv to 20 seconds. Without it, a server that keeps the connection open
        // would hang ReadAll(), and the test with it.
        timeval wait{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawConnection() { close(fd_); }
    bool Connected() const { return connected_; }
    bool Send(const std::string& text) {
        // MSG_NOSIGNAL turns a write to a connection closed by the server into an error result
        // instead of a SIGPIPE. A send of only part of the text counts as failed.
        return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Everything the server sends until it closes the connection (or 20 s pass).
    std::string ReadAll() {
        std::string text;
        char buffer[4096];
        // Ends on 0, when the server has closed, and on -1, for an error or the receive timeout.
        // The text may thus be incomplete, and a caller who cares which it was has to check the
        // content or the time taken.
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
        return text;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The body of a raw response (after the blank line).
std::string BodyOf(const std::string& response) {
    // Takes the rest as it came, without undoing a chunked coding. A response with no blank line
    // gives an empty body.
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Gives each test its own directory and an index of three references, so what one test adds or
// damages does not reach the next. Tests start a ServeProcess on that index and compare its
// answers with Cli(), which runs the command line program on the same file.
class QuorvelServe : public ::testing::Test {
  protected:
    // A write to a closed pipe or socket then returns an error instead of ending the test program.
    // An ignored signal stays ignored across execv, so the servers start with it ignored as well.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        // The second argument differs for each track, 500 to 504, which keeps the five apart.
        // signals_ and codes_ share the index r; the ids in the index file start at 1, so
        // reference r has id r + 1.
        for (int r = 0; r < 5; ++r) {
            signals_.push_back(test_signals::Music(40 * 11025, 500 + r));
            codes_.push_back(CodeStringOf(signals_.back()));
        }
        index_ = dir_.Path("refs.qidx");
        // References 0 to 2 in the index; 3 and 4 are added by the tests.
        const auto added =
            Cli({"add", "--no-duplicate-check", index_, "-"},
                Record("ref0", codes_[0]) + "\n" + WithReference(Record("ref1", codes_[1])) + "\n" +
                    Record("ref2", codes_[2]) + "\n");
        ASSERT_EQ(added.status, 0) << added.err;
    }

    ProgramResult Cli(const std::vector<std::string>& args, const std::string& input) {
        return RunProgram(QUORVEL_EXE, args, input, dir_.Directory());
    }
    // The code string of seconds of reference r from start on, played speed times faster.
    std::string ExcerptCode(int r, double start, double seconds, double speed = 1.0) {
        return CodeStringOf(Excerpt(signals_[r], start, seconds, speed));
    }

    TempDirectory dir_;
    std::vector<std::vector<float>> signals_;
    std::vector<std::string> codes_;
    std::string index_;
};

// Sends each body to the server and the equivalent input to the query command, with the same
// options, and wants byte-identical output. Both read the same index file while the server runs.
TEST_F(QuorvelServe, QueryAnswersWhatTheQueryCommandPrints) {
    ServeProcess server(dir_, {"--port", "0", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    const std::string excerpt = ExcerptCode(1, 7.5, 20), faster = ExcerptCode(2, 11, 20, 1.02);
    const std::string unknown = CodeStringOf(test_signals::Music(20 * 11025, 999));
    // Eight records in one body: matching ones, an unknown one, a code that is bad, an error
    // record, a name of ill-formed bytes and, as the eighth, one without a name, which the answer
    // calls "(record 8)".
    const std::string records =
        Record("excerpt", excerpt) + "\n" + Record("late", excerpt, 7.5) + "\n" +
        Record("faster", faster) + "\n" + Record("unknown", unknown) + "\n" +
        Record("bad", "eJwrzs9N") +
        "\n{\"metadata\":{\"filename\":\"failed\"},\"error\":\"no audio\"}\n" +
        // A name that is not UTF-8, and a record without a name.
        Record("bytes\xff\xc3(", excerpt) + "\n{\"code\":\"" + excerpt + "\"}\n";
    // Code strings alone are named by their place, as records of those names would be.
    const std::string as_records = Record("1", faster) + "\n" + Record("2", excerpt) + "\n";
    // body goes to the server and cli_input to the command. They differ for bare code strings:
    // there the command gets records named "1" and "2". Blank lines do not count in that
    // numbering, so the string on the second line of the body is still "1".
    const struct {
        const char* what;
        std::string target;
        std::vector<std::string> options;
        std::string body, cli_input;
    } cases[] = {
        {"JSON lines", "/query", {}, records, records},
        {"a JSON array, options",
         "/query?top=1&threshold=0.99",
         {"--top", "1", "--threshold", "0.99"},
         "[" + Record("excerpt", excerpt) + ",\n" + Record("unknown", unknown) + "]",
         "[" + Record("excerpt", excerpt) + ",\n" + Record("unknown", unknown) + "]"},
        {"code strings by line",
         "/query?top=2",
         {"--top", "2"},
         "\n" + faster + "\r\n\n" + excerpt + "\n",
         as_records},
        {"a JSON array of code strings",
         "/query",
         {},
         "[\"" + faster + "\", \"" + excerpt + "\"]",
         as_records},
    };
    httplib::Client client("127.0.0.1", port);
    for (const auto& c : cases) {
        std::vector<std::string> args = {"query"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {index_, "-"});
        const ProgramResult expected = Cli(args, c.cli_input);
        ASSERT_FALSE(expected.out.empty()) << c.what << expected.err;
        const auto response = client.Post(c.target.c_str(), c.body, "text/plain");
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, 200) << c.what << response->body;
        EXPECT_EQ(response->body, expected.out) << c.what;
        EXPECT_EQ(response->get_header_value("Content-Type"), "application/x-ndjson");
    }
    // The results themselves, so that the comparison cannot pass on two empty answers.
    const auto found = client.Post("/query", records, "text/plain");
    ASSERT_TRUE(found);
    EXPECT_TRUE(Contains(found->body,
                         "{\"query\":\"excerpt\",\"matches\":[{\"id\":2,\"name\":\"ref1\","
                         "\"metadata\":{\"title\":\"One\"},"))
        << found->body;
    EXPECT_TRUE(Contains(found->body, "{\"query\":\"failed\",\"error\":\"no audio\"}"));
    // \xff cannot begin a character and \xc3 lacks its continuation byte, so each becomes one
    // U+FFFD (ef bf bd), while the "(" after them is kept.
    EXPECT_TRUE(Contains(found->body, "{\"query\":\"bytes\xef\xbf\xbd\xef\xbf\xbd(\",\"matches\""));
    EXPECT_TRUE(Contains(found->body, "{\"query\":\"(record 8)\",\"error\":\"record without a"));

    const auto stats = client.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_TRUE(Contains(stats->body, "\"references\":3,")) << stats->body;
    // The four cases and the query after them make 5; the /stats request that asks is not in the
    // number it gets.
    EXPECT_TRUE(Contains(stats->body, "\"requests\":5,")) << stats->body;
    const auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST_F(QuorvelServe, AddsAreSearchedOnceAnsweredAndOtherProcessesAddsSoonAfter) {
    ServeProcess server(dir_, {"--port", "0", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    httplib::Client client("127.0.0.1", port);
    const std::string excerpt3 = ExcerptCode(3, 5, 20), excerpt4 = ExcerptCode(4, 9, 20);
    // Gives the name of the first match: it skips the 8 characters of "name":" and reads up to the
    // next quote. The two failures give texts that are no reference's name, so a comparison with
    // one fails and shows the cause.
    auto best = [&](const std::string& code) {
        const auto response = client.Post("/query?top=1", code, "text/plain");
        if (!response) return std::string("no answer");
        const size_t at = response->body.find("\"name\":\"");
        if (at == std::string::npos) return std::string("no match");
        return response->body.substr(at + 8, response->body.find('"', at + 8) - at - 8);
    };
    // Shows that ref3 is not found beforehand; otherwise the same query after the add would prove
    // nothing.
    EXPECT_NE(best(excerpt3), "ref3");

    // One record without codes, one error record, one reference: only the reference is
    // stored, and it is searched as soon as the answer is there.
    const auto added =
        client.Post("/add",
                    "[" + Record("silence", "") + ",\n" + WithReference(Record("ref3", codes_[3])) +
                        ",\n{\"metadata\":{\"filename\":\"lost\"},\"error\":\"gone\"}]",
                    "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);
    // One line for each record, in the order sent. The record without codes uses up no id: ref3
    // gets 4, right after the three references of the set-up.
    EXPECT_EQ(added->body,
              "{\"name\":\"silence\",\"error\":\"no codes, not added\"}\n"
              "{\"id\":4,\"name\":\"ref3\"}\n"
              "{\"name\":\"lost\",\"error\":\"gone\"}\n");
    EXPECT_EQ(best(excerpt3), "ref3");
    const auto described = client.Post("/query?top=1", excerpt3, "text/plain");
    ASSERT_TRUE(described);
    EXPECT_TRUE(Contains(described->body, "\"name\":\"ref3\",\"metadata\":{\"title\":\"One\"},"))
        << described->body;

    // Another process adds ref4: it is searched once the server has read it.
    ASSERT_EQ(Cli({"add", index_, "-"}, Record("ref4", codes_[4])).status, 0);
    // The server notices another process's add in its own time, so the count is polled: 3 from the
    // set-up, 1 added through the server and 1 by the command make 5. The "added" member stays at
    // 1, as it leaves the command's add out.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string stats;
    while (Clock::now() < deadline) {
        const auto response = client.Get("/stats");
        stats = response ? response->body : "";
        if (Contains(stats, "\"references\":5,")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(Contains(stats, "\"references\":5,")) << stats;
    EXPECT_TRUE(Contains(stats, "\"added\":1,")) << stats;
    EXPECT_EQ(best(excerpt4), "ref4");
    // Five references of 40 s each, up to their last onsets: a little under 0.0556 hours.
    const double hours = std::atof(stats.c_str() + stats.find("\"hours\":") + 8);
    // Five times 40 s is 200 s, or 0.0556 hours, which is the upper bound; 3600.0 makes the
    // division a floating-point one. The lower bound of 0.045 hours is 162 s, about 32 s for each
    // reference.
    EXPECT_GT(hours, 0.045) << stats;
    EXPECT_LE(hours, 5 * 40 / 3600.0) << stats;
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST_F(QuorvelServe, ADamagedReferenceIsLeftOutAndToldOnceAfterTheListeningLine) {
    // Overwrites the onsets of ref1 with two bytes before the server starts, so the damage is met
    // when the index is first read.
    RunSql(index_, "UPDATE refs SET onsets = x'0102' WHERE id = 2");
    ServeProcess server(dir_, {"--port", "0", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    ASSERT_TRUE(server.WaitFor("is damaged and left out")) << server.Err();
    // rfind from position 0 matches only at the very start. Since the damage has already been
    // reported by now, this proves that the listening line was written before it.
    EXPECT_EQ(server.Err().rfind("quorvel: listening on ", 0), 0u) << server.Err();
    // Past a count of the file's references (every 5 s), which takes the damaged one in:
    // the index is not read again, which would tell the damage again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    EXPECT_EQ(Count(server.Err(), "reference 2 (ref1) is damaged and left out"), 1u)
        << server.Err();
    httplib::Client client("127.0.0.1", port);
    const auto stats = client.Get("/stats");
    ASSERT_TRUE(stats);
    // The row is still in the file, but the count covers what can be searched: 3 less the damaged
    // one.
    EXPECT_TRUE(Contains(stats->body, "\"references\":2,")) << stats->body;
    const auto other = client.Post("/query?top=1", ExcerptCode(0, 3, 20), "text/plain");
    ASSERT_TRUE(other);
    EXPECT_TRUE(Contains(other->body, "\"name\":\"ref0\"")) << other->body;
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST_F(QuorvelServe, AddsOffTheLoopbackNeedTheToken) {
    // No token: refused at the start.
    ServeProcess bare(dir_, {"--listen", "127.0.0.2:0", index_});
    EXPECT_EQ(bare.Exited(), 2);
    EXPECT_TRUE(Contains(bare.Err(), "need a token")) << bare.Err();

    const std::string secret = "s3cret-Token_42";
    // The file ends in a newline, which must not become part of the token: the header with the
    // bare secret has to be accepted below.
    dir_.WriteFile("token", secret + "\n");
    // The token comes from the file in the first round, with the variable unset, and from the
    // environment in the second. Both rounds must behave alike.
    for (const bool from_file : {true, false}) {
        std::vector<std::string> args = {"--listen", "127.0.0.2:0", index_};
        if (from_file) args.insert(args.begin(), {"--token-file", dir_.Path("token")});
        ServeProcess server(dir_, args, from_file ? nullptr : secret.c_str());
        const int port = server.Port();
        if (port == 0 && Contains(server.Err(), "cannot listen")) {
            GTEST_SKIP() << server.Err();
        }
        ASSERT_GT(port, 0) << server.Err();
        httplib::Client client("127.0.0.2", port);
        const std::string body = Record("ref3", codes_[3]);
        // No token or another scheme gives 401, a wrong token 403. The wrong ones are the secret
        // with a character too many and with its first missing, so a comparison of only part of
        // the token would show. The accepted request comes last, as it changes the index.
        const struct {
            httplib::Headers headers;
            int status;
        } cases[] = {
            {{}, 401},
            {{{"Authorization", "Basic " + secret}}, 401},
            {{{"Authorization", "Bearer " + secret + "x"}}, 403},
            {{{"Authorization", "Bearer " + secret.substr(1)}}, 403},
            {{{"Authorization", "Bearer " + secret}}, 200},
        };
        for (const auto& c : cases) {
            const auto response = client.Post("/add", c.headers, body, "application/json");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, c.status) << response->body;
            if (c.status == 401) {
                EXPECT_EQ(response->get_header_value("WWW-Authenticate"), "Bearer");
            }
        }
        // Queries need no token.
        const auto query = client.Post("/query", ExcerptCode(0, 3, 20), "text/plain");
        ASSERT_TRUE(query);
        EXPECT_EQ(query->status, 200);
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_FALSE(Contains(server.Err(), secret)) << server.Err();
    }
}

TEST_F(QuorvelServe, BadRequestsHaveTheirStatusAndAJsonError) {
    ServeProcess server(dir_, {"--port", "0", "--max-body", "4096", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    httplib::Client client("127.0.0.1", port);
    // 5000 bytes against the limit of 4096 set above.
    const std::string big(5000, 'A');
    // error is a part of the message, not the whole. In the first case the body is 13 bytes long,
    // so "byte 13", counted from 0, is the place just past its end.
    const struct {
        const char* method;
        const char* target;
        std::string body;
        int status;
        const char* error;
    } cases[] = {
        {"POST", "/query", "[{\"metadata\":", 400, "bad JSON at byte 13: unexpected end"},
        {"POST", "/query", " \n", 400, "no queries in the request"},
        {"POST", "/query?top=x", "eJzz", 400, "bad parameter top: a whole number from 1 to 100"},
        {"POST", "/query?top=0", "eJzz", 400, "bad parameter top: a whole number from 1 to 100"},
        {"POST", "/query?threshold=2", "eJzz", 400,
         "bad parameter threshold: a number from 0 to 1"},
        {"POST", "/query?threshold=nan", "eJzz", 400, "bad parameter threshold: a number"},
        {"POST", "/query?explain=1", "eJzz", 400, "bad parameter explain: /query takes top"},
        {"POST", "/add", "[]", 400, "no records in the request"},
        {"POST", "/add", "{\"code\" \"x\"}", 400, "expected ':'"},
        {"POST", "/query", big, 413, "over the limit of 4096 bytes"},
        {"GET", "/query", "", 405, "GET is not taken by /query"},
        {"POST", "/stats", "", 405, "POST is not taken by /stats"},
        {"GET", "/nothing", "", 404, "no such path: /nothing"},
        {"DELETE", "/add", "", 405, "method DELETE is not taken"},
    };
    for (const auto& c : cases) {
        // Built by hand so that one loop can send any method, including DELETE, and a target with
        // its parameters as written.
        httplib::Request request;
        request.method = c.method;
        request.path = c.target;
        request.body = c.body;
        if (!c.body.empty()) request.set_header("Content-Type", "text/plain");
        const auto response = client.send(request);
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response->get_header_value("Content-Type"), "application/json") << c.target;
        EXPECT_EQ(response->body.rfind("{\"error\":\"", 0), 0u) << response->body;
        EXPECT_TRUE(Contains(response->body, c.error)) << c.target << ": " << response->body;
    }
    // A chunked body is cut off at the limit, and the connection ends with the answer.
    RawConnection chunked("127.0.0.1", port);
    ASSERT_TRUE(chunked.Connected());
    std::string request = "POST /query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 7d0 is 2000 in hexadecimal, so the body grows to 2000, 4000 and 6000 bytes and passes 4096
    // in the third chunk. No length is announced and the closing chunk of size 0 is not sent, so
    // the answer must come from the limit and not from the body's end.
    for (int i = 0; i < 3; ++i) request += "7d0\r\n" + std::string(2000, 'A') + "\r\n";
    ASSERT_TRUE(chunked.Send(request));
    const std::string answer = chunked.ReadAll();  // ends as the server closes
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(Contains(answer, "Connection: close"));
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"the request body is over the limit of 4096 bytes\"}\n");

    // An index without references cannot be queried yet.
    const std::string empty = dir_.Path("empty.qidx");
    // An empty array still creates the index file and succeeds, which gives an index that can be
    // opened but holds nothing.
    ASSERT_EQ(Cli({"add", empty, "-"}, "[]").status, 0);
    ServeProcess idle(dir_, {"--port", "0", empty});
    const int idle_port = idle.Port();
    ASSERT_GT(idle_port, 0) << idle.Err();
    const auto none = httplib::Client("127.0.0.1", idle_port).Post("/query", "eJzz", "text/plain");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 409);
    EXPECT_TRUE(Contains(none->body, "the index is empty")) << none->body;

    // What the command line refuses.
    ServeProcess missing(dir_, {"--port", "0", dir_.Path("none.qidx")});
    // A missing index exits with 3, while the bad option values below exit with 2.
    EXPECT_EQ(missing.Exited(), 3);
    ServeProcess bad(dir_, {"--listen", "example.org:80", index_});
    EXPECT_EQ(bad.Exited(), 2);
    EXPECT_TRUE(Contains(bad.Err(), "bad value 'example.org:80' for --listen")) << bad.Err();
    ServeProcess zero(dir_, {index_, "--workers=0"});
    EXPECT_EQ(zero.Exited(), 2);
    EXPECT_TRUE(Contains(zero.Err(), "bad value '0' for --workers: a whole number from 1"))
        << zero.Err();
}

// Requests sent by hand, in parts: the head, and the body in one or two pieces.
struct PartialQuery {
    // Content-Length announces the whole record, so after FirstHalf() the server must wait for the
    // rest. "Connection: close" lets ReadAll() end with the answer instead of its timeout. The
    // halves join without a gap for odd sizes too: 5 bytes split into 2 and 3.
    std::string body, head;
    explicit PartialQuery(const std::string& record)
        : body(record),
          head("POST /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
               std::to_string(record.size()) + "\r\n\r\n") {}
    std::string FirstHalf() const { return head + body.substr(0, body.size() / 2); }
    std::string SecondHalf() const { return body.substr(body.size() / 2); }
};

TEST_F(QuorvelServe, ARequestThatStallsPastTheTimeoutIsAnsweredAndFreesItsWorker) {
    ServeProcess server(dir_, {"--port", "0", "--workers", "1", "--timeout", "1", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    const PartialQuery query(Record("excerpt", ExcerptCode(1, 7.5, 20)));
    RawConnection stalled("127.0.0.1", port);
    ASSERT_TRUE(stalled.Send(query.FirstHalf()));
    const auto start = Clock::now();
    const std::string answer = stalled.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_EQ(BodyOf(answer), "{\"error\":\"the request body could not be read\"}\n");
    // The server's timeout is 1 second and ReadAll() gives up after 20, so staying under 15 shows
    // that the server ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    // The only worker is free again.
    const auto health = httplib::Client("127.0.0.1", port).Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(QuorvelServe, OverloadIsRefusedAndSigtermAnswersTheRequestsAccepted) {
    ServeProcess server(dir_, {"--port", "0", "--workers", "1", "--queue", "1", index_});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Err();
    const PartialQuery query(Record("excerpt", ExcerptCode(1, 7.5, 20)));
    // Taken from the command while the server is idle; both delayed answers must equal it in the
    // end.
    const std::string expected = Cli({"query", index_, "-"}, query.body).out;
    ASSERT_FALSE(expected.empty());

    // The only worker reads a body that comes in two parts, one connection waits for it,
    // and one more is refused.
    RawConnection in_flight("127.0.0.1", port);
    ASSERT_TRUE(in_flight.Send(query.FirstHalf()));
    // The order matters: the queue has one place, so if the first connection were still in it, the
    // next one would be refused instead of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker takes it
    RawConnection waiting("127.0.0.1", port);
    ASSERT_TRUE(waiting.Send(query.head + query.body));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits in line
    {
        RawConnection refused("127.0.0.1", port);
        ASSERT_TRUE(refused.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The request does not ask for the connection to be closed, so this ends early only
        // because the server closes it after the refusal.
        const std::string answer = refused.ReadAll();  // the server closes it
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
        EXPECT_TRUE(Contains(answer, "Retry-After: 1"));
        EXPECT_TRUE(Contains(BodyOf(answer), "\"error\":\"overloaded")) << answer;
    }
    // SIGTERM now: both requests accepted are answered in full, and the server exits 0.
    server.Signal(SIGTERM);
    // The second half is held back until the server reports the signal. Sent earlier, it could
    // complete the request before the stop began, and nothing would be in flight.
    ASSERT_TRUE(server.WaitFor("SIGTERM: answering the requests accepted")) << server.Err();
    ASSERT_TRUE(in_flight.Send(query.SecondHalf()));
    // Read in the order of service: the one worker has to finish the first request before it can
    // take the waiting one.
    for (RawConnection* connection : {&in_flight, &waiting}) {
        const std::string answer = connection->ReadAll();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
        EXPECT_EQ(BodyOf(answer), expected);
    }
    EXPECT_EQ(server.Exited(), 0) << server.Err();
    // With the process gone nothing listens on the port, so a new connection must fail.
    EXPECT_FALSE(RawConnection("127.0.0.1", port).Connected());
}

}  // namespace
