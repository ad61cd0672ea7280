// quorvel serve --follow: a search node that serves queries over HTTP while it follows a
// catalogue, against a PostgreSQL server of the test's own. The node answers with the
// catalogue's ids, takes in the references added and removed there (an add and a removal
// in one round of the follower included), refuses adds of its own, tells in /stats how
// far behind it is (through the server stopping and starting again), answers /health
// with 503 once it can no longer follow, and never shows the catalogue's password.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/pg_connection.h"
#include "index_fixture.h"
#include "json_lines.h"
#include "match_signals.h"
#include "pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The object that follows "follow": in a /stats answer.
std::string FollowMember(const std::string& stats) {
    const size_t at = stats.find("\"follow\":{");
    if (at == std::string::npos) return "";
    return stats.substr(at + 9, stats.find('}', at) - at - 8);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CatalogueServe : public ::testing::Test {
  protected:
    static constexpr int kRecordings = 5;

    void SetUp() override {
        try {
            server_.reset(new pg_server::Server());
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        server_->CreateDatabase("serve");
        uri_ = server_->Uri("serve");
        for (int r = 0; r < kRecordings; ++r) {
            const std::vector<float> signal = test_signals::Music(14 * 11025, 7100 + r);
            codes_.push_back(match_signals::CodeStringOf(signal));
            queries_.push_back(match_signals::CodeStringOf(match_signals::Excerpt(signal, 3, 8)));
        }
    }
    void TearDown() override {
        if (serve_.Running()) serve_.Stop(SIGKILL);
    }

    std::string Record(int r) const {
        return "{\"metadata\":{\"filename\":\"ref" + std::to_string(r) + "\"},\"code\":\"" +
               codes_[r] + "\"}\n";
    }

    // Runs quorvel to its end; its status, with its output in out and err.
    int Quorvel(const std::vector<std::string>& args, const std::string& input, std::string& out,
                std::string& err) {
        const std::string base = folder_.File("run" + std::to_string(runs_++));
        { std::ofstream(base + ".in", std::ios::binary) << input; }
        std::vector<std::string> command = {QUORVEL_EXE};
        command.insert(command.end(), args.begin(), args.end());
        pg_server::Process process =
            pg_server::Spawn(command, base + ".out", base + ".err", base + ".in");
        const int status = process.Wait();
        out = process.Out();
        err = process.Err();
        return status;
    }
    // Adds recording r to the catalogue as "refR"; its id.
    int64_t Add(int r) {
        std::string out, err;
        EXPECT_EQ(Quorvel({"add", uri_, "-"}, Record(r), out, err), 0) << err;
        const std::string id = Field(out, "id");
        return id.empty() ? -1 : std::stoll(id);
    }
    void Remove(int r) {
        std::string out, err;
        EXPECT_EQ(Quorvel({"remove", "--name", uri_, "ref" + std::to_string(r)}, "", out, err), 0)
            << err;
    }

    // Starts quorvel serve on a free port; the port, or 0 when it did not start listening.
    int Serve(const std::vector<std::string>& args) {
        std::vector<std::string> command = {QUORVEL_EXE, "serve", "--port", "0", "--workers", "2"};
        command.insert(command.end(), args.begin(), args.end());
        const std::string base = folder_.File("serve" + std::to_string(runs_++));
        serve_ = pg_server::Spawn(command, base + ".out", base + ".err");
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline && !Ended()) {
            const std::string err = serve_.Err();
            const size_t at = err.find("listening on ");
            const size_t end = err.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                return std::atoi(err.c_str() + err.rfind(':', end) + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // Whether the serve process has ended (its status then in serve_status_).
    bool Ended() {
        int status = 0;
        if (serve_.pid <= 0 || waitpid(serve_.pid, &status, WNOHANG) != serve_.pid) return false;
        serve_.pid = -1;
        serve_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }

    std::string Get(const std::string& path, int* status = nullptr) {
        const auto response = httplib::Client("127.0.0.1", port_).Get(path);
        if (status) *status = response ? response->status : -1;
        return response ? response->body : "";
    }
    // The name of the first match of recording r's query, "" for none.
    std::string FirstMatch(int r, std::string* id = nullptr) {
        const auto response =
            httplib::Client("127.0.0.1", port_).Post("/query?top=1", queries_[r], "text/plain");
        if (!response || response->status != 200) return "(failed)";
        if (id) *id = Field(response->body, "id");
        return Field(response->body, "name");
    }
    // Waits up to seconds for condition; the seconds it took, or -1.
    double Within(double seconds, const std::function<bool()>& condition) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            if (condition()) return std::chrono::duration<double>(Clock::now() - start).count();
            if (Clock::now() - start > std::chrono::duration<double>(seconds)) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<pg_server::Server> server_;
    index_fixture::TempFolder folder_;
    std::string uri_;
    std::vector<std::string> codes_, queries_;
    pg_server::Process serve_;
    int serve_status_ = -1000;
    int port_ = 0;
    int runs_ = 0;
};

TEST_F(CatalogueServe, ANodeServesWhatTheCatalogueHoldsAndTellsHowFarBehindItIs) {
    std::map<int, int64_t> ids;
    for (int r = 0; r < 3; ++r) ids[r] = Add(r);
    // The password of the URI is taken (the test server trusts every local connection)
    // and shown nowhere.
    const std::string with_password =
        "postgresql://quorvel:topsecret@/serve?host=" + server_->Folder();
    const std::string node = folder_.File("node.qidx");  // made by serve
    port_ = Serve({"--follow", with_password, node});
    ASSERT_GT(port_, 0) << serve_.Err();

    // It catches up, and answers with the catalogue's ids.
    std::string stats;
    EXPECT_GE(Within(20,
                     [&] {
                         stats = Get("/stats");
                         return Field(stats, "references") == "3" &&
                                Field(FollowMember(stats), "behind") == "0";
                     }),
              0)
        << stats;
    const std::string follow = FollowMember(stats);
    EXPECT_EQ(Field(follow, "applied"), "3") << stats;
    EXPECT_EQ(Field(follow, "head"), "3") << stats;
    EXPECT_EQ(Field(follow, "connected"), "true") << stats;
    EXPECT_EQ(Field(follow, "catalogue").size(), 36u) << stats;
    for (int r = 0; r < 3; ++r) {
        std::string id;
        EXPECT_EQ(FirstMatch(r, &id), "ref" + std::to_string(r));
        EXPECT_EQ(id, std::to_string(ids[r]));
    }

    // Its references are the catalogue's: an add of its own is refused.
    const auto refused = httplib::Client("127.0.0.1", port_).Post("/add", Record(4), "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_TRUE(Contains(refused->body, "follows a catalogue")) << refused->body;

    // An add and a removal in one round: the process is stopped while both are made, so
    // the follower reads them together when it goes on. The count stays 3.
    kill(serve_.pid, SIGSTOP);
    Remove(1);
    ids[3] = Add(3);
    kill(serve_.pid, SIGCONT);
    const double changed = Within(20, [&] { return FirstMatch(3) == "ref3"; });
    EXPECT_GE(changed, 0) << "the node did not take in the add";
    const double removed = Within(20, [&] {
        const std::string name = FirstMatch(1);
        return name != "ref1" && name != "(failed)";
    });
    EXPECT_GE(removed, 0) << "the node still answers with a removed reference";
    stats = Get("/stats");
    EXPECT_EQ(Field(stats, "references"), "3") << stats;
    EXPECT_EQ(Field(FollowMember(stats), "applied"), "5") << stats;
    std::printf("an add and a removal searched %.3f s and %.3f s after the node went on\n", changed,
                changed + removed);

    // The server stopped: the node goes on answering from what it holds, and says that it
    // cannot read the catalogue and for how long it may have missed changes.
    server_->Stop();
    EXPECT_GE(Within(20,
                     [&] {
                         stats = Get("/stats");
                         return Field(FollowMember(stats), "connected") == "false";
                     }),
              0)
        << stats;
    EXPECT_EQ(FirstMatch(0), "ref0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stats = Get("/stats");
    EXPECT_GT(std::stod(Field(FollowMember(stats), "seconds_behind")), 0.2) << stats;
    int status = 0;
    EXPECT_EQ(Get("/health", &status), "{\"status\":\"ok\"}\n");
    EXPECT_EQ(status, 200);
    server_->Start();
    const int64_t late = Add(4);
    EXPECT_GE(Within(30, [&] { return FirstMatch(4) == "ref4"; }), 0) << Get("/stats");
    stats = Get("/stats");
    EXPECT_EQ(Field(FollowMember(stats), "connected"), "true") << stats;
    EXPECT_EQ(Field(FollowMember(stats), "behind"), "0") << stats;
    std::string id;
    FirstMatch(4, &id);
    EXPECT_EQ(id, std::to_string(late));

    // A catalogue it cannot follow any longer (a newer schema): /health says so.
    catalogue::Connection(uri_).Run("UPDATE quorvel_schema SET version = 2", "test");
    std::string health;
    EXPECT_GE(Within(20,
                     [&] {
                         health = Get("/health", &status);
                         return status == 503;
                     }),
              0)
        << health;
    EXPECT_TRUE(Contains(health, "\"status\":\"not following\"")) << health;
    EXPECT_TRUE(Contains(health, "schema version 2")) << health;
    EXPECT_EQ(FirstMatch(4), "ref4");  // still answering from what it holds

    EXPECT_EQ(serve_.Stop(SIGTERM), 0) << serve_.Err();
    const std::string err = serve_.Err();
    EXPECT_TRUE(Contains(err, "following postgresql://")) << err;
    EXPECT_TRUE(Contains(err, "no longer follows")) << err;
    for (const std::string& shown : {err, stats, health}) {
        EXPECT_FALSE(Contains(shown, "topsecret")) << shown;
    }
}

TEST_F(CatalogueServe, RefusesAnIndexOfItsOwnAndWhatIsNotACatalogue) {
    const std::string own = folder_.File("own.qidx");
    std::string out, err;
    ASSERT_EQ(Quorvel({"add", own, "-"}, Record(0), out, err), 0) << err;
    EXPECT_EQ(Serve({"--follow", uri_, own}), 0);
    EXPECT_EQ(serve_status_, 3);
    EXPECT_TRUE(Contains(serve_.Err(), "holds references of its own")) << serve_.Err();

    EXPECT_EQ(Quorvel({"serve", "--follow", folder_.File("other.qidx"), own}, "", out, err), 2);
    EXPECT_TRUE(Contains(err, "--follow needs a catalogue")) << err;
}

}  // namespace
