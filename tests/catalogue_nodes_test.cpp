// Search nodes that follow one catalogue, as separate quorvel processes: one PostgreSQL
// server of the test's own, three `quorvel follow` nodes, writers running `quorvel add`
// while `quorvel query` runs against the nodes. Every reference added is answered by
// every node within 2 s; a node killed and started again catches up; the server killed
// and restarted in the middle of an add loses and duplicates nothing; and in the end
// every node answers exactly as an index file holding the same references does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "catalogue/catalogue.h"
#include "index_fixture.h"
#include "json_lines.h"
#include "match_signals.h"
#include "pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kAnswerSeconds = 2.0;

std::string Name(int ref) {
    char name[16];
    std::snprintf(name, sizeof name, "ref%03d", ref);
    return name;
}

struct Result {
    int status;
    std::string out, err;
};

class CatalogueNodes : public ::testing::Test {
  protected:
    static constexpr int kRecordings = 30;  // distinct recordings, with a query each
    static constexpr int kNodes = 3;

    void SetUp() override {
        try {
            server_.reset(new pg_server::Server());
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        server_->CreateDatabase("nodes");
        uri_ = server_->Uri("nodes");
        for (int r = 0; r < kRecordings; ++r) {
            const std::vector<float> signal = test_signals::Music(14 * 11025, 5000 + r);
            codes_.push_back(match_signals::CodeStringOf(signal));
            queries_.push_back(match_signals::CodeStringOf(match_signals::Excerpt(signal, 3, 8)));
        }
        for (int u = 0; u < 3; ++u) {
            unknown_.push_back(
                match_signals::CodeStringOf(test_signals::Music(8 * 11025, 9000 + u)));
        }
        for (int n = 0; n < kNodes; ++n) StartNode(n);
    }
    void TearDown() override {
        for (auto& node : nodes_) node.Stop(SIGKILL);
    }

    // Reference r (of any number) has the codes of recording r % kRecordings.
    std::string Record(int ref) const {
        return "{\"metadata\":{\"filename\":\"" + Name(ref) + "\"},\"code\":\"" +
               codes_[ref % kRecordings] + "\"}\n";
    }
    std::string Records(int first, int count) const {
        std::string text;
        for (int r = first; r < first + count; ++r) text += Record(r);
        return text;
    }
    std::string QueryRecords(const std::vector<int>& refs) const {
        std::string text;
        for (const int r : refs) {
            text += "{\"metadata\":{\"filename\":\"q" + Name(r) + "\"},\"code\":\"" + queries_[r] +
                    "\"}\n";
        }
        return text;
    }
    std::string NodeIndex(int n) const {
        return folder_.File("node" + std::to_string(n) + ".qidx");
    }

    // Runs quorvel to its end.
    Result Quorvel(const std::vector<std::string>& args, const std::string& input = "") {
        const std::string base = folder_.File("run" + std::to_string(runs_++));
        { std::ofstream(base + ".in", std::ios::binary) << input; }
        std::vector<std::string> command = {QUORVEL_EXE};
        command.insert(command.end(), args.begin(), args.end());
        pg_server::Process process =
            pg_server::Spawn(command, base + ".out", base + ".err", base + ".in");
        const int status = process.Wait();
        return {status, process.Out(), process.Err()};
    }

    void StartNode(int n) {
        if (nodes_.size() <= static_cast<size_t>(n)) nodes_.resize(n + 1);
        const std::string base =
            folder_.File("node" + std::to_string(n) + "-" + std::to_string(runs_++));
        nodes_[n] = pg_server::Spawn({QUORVEL_EXE, "follow", "--poll", "1", uri_, NodeIndex(n)},
                                     base + ".out", base + ".err");
    }

    // Waits until node n answers the query of every ref in found with that ref first, and
    // none of those in gone; gives the seconds it took from since, or -1 when it did not
    // within limit seconds of since.
    double Answered(int n, const std::vector<int>& found, const std::vector<int>& gone,
                    Clock::time_point since, double limit = kAnswerSeconds) {
        std::vector<int> all = found;
        all.insert(all.end(), gone.begin(), gone.end());
        const std::string input = QueryRecords(all);
        for (;;) {
            const Result result = Quorvel({"query", "--top", "1", NodeIndex(n), "-"}, input);
            const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
            const std::vector<std::string> lines = Lines(result.out);
            bool right = result.status == 0 && lines.size() == all.size();
            for (size_t i = 0; right && i < all.size(); ++i) {
                const bool first = Field(lines[i], "name") == Name(all[i]);
                right = i < found.size() ? first : !first;
            }
            if (right) return seconds;
            if (seconds > limit) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Adds refs with quorvel add; their ids by name.
    std::map<std::string, int64_t> Add(int first, int count, int batch) {
        const Result added =
            Quorvel({"add", "--batch", std::to_string(batch), uri_, "-"}, Records(first, count));
        EXPECT_EQ(added.status, 0) << added.err;
        std::map<std::string, int64_t> ids;
        for (const std::string& line : Lines(added.out)) {
            ids[Field(line, "name")] = std::stoll(Field(line, "id"));
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(count)) << added.out;
        return ids;
    }

    std::unique_ptr<pg_server::Server> server_;
    index_fixture::TempFolder folder_;
    std::string uri_;
    std::vector<std::string> codes_, queries_, unknown_;
    std::vector<pg_server::Process> nodes_;
    std::atomic<int> runs_{0};
};

TEST_F(CatalogueNodes, EveryNodeAnswersWhatWritersAddThroughKillsAndRestarts) {
    std::mutex mutex;
    std::map<std::string, int64_t> ids;  // every reference added, by name
    double slowest = 0;

    // Two writers, each adding three batches while the nodes are queried.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 3; ++round) {
                const int first = w * 12 + round * 4;
                const auto added = Add(first, 4, 2);
                const Clock::time_point committed = Clock::now();
                std::vector<int> refs = {first, first + 1, first + 2, first + 3};
                for (int n = 0; n < kNodes; ++n) {
                    const double seconds = Answered(n, refs, {}, committed);
                    EXPECT_GE(seconds, 0) << "node " << n << " did not answer refs " << first
                                          << ".. within " << kAnswerSeconds << " s";
                    std::lock_guard<std::mutex> lock(mutex);
                    slowest = std::max(slowest, seconds);
                }
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(added.begin(), added.end());
            }
        });
    }
    for (auto& writer : writers) writer.join();

    // A node killed; meanwhile references come and one goes.
    EXPECT_EQ(nodes_[2].Stop(SIGKILL), -SIGKILL);
    const auto more = Add(24, 6, 3);
    ids.insert(more.begin(), more.end());
    const Result removed = Quorvel({"remove", "--name", uri_, Name(0)});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "{\"id\":" + std::to_string(ids[Name(0)]) + ",\"name\":\"" + Name(0) + "\"}\n");
    const Clock::time_point changed = Clock::now();
    const std::vector<int> late = {24, 25, 26, 27, 28, 29};
    for (int n = 0; n < 2; ++n) {
        const double seconds = Answered(n, late, {0}, changed);
        EXPECT_GE(seconds, 0) << "node " << n << " missed the late references or the removal";
        slowest = std::max(slowest, seconds);
    }
    // Started again, it takes up from the last change it applied.
    const Result behind = Quorvel({"follow", "--status", uri_, NodeIndex(2)});
    EXPECT_EQ(Field(behind.out, "behind"), "7") << behind.out << behind.err;
    EXPECT_GT(std::stod(Field(behind.out, "seconds_behind")), 0) << behind.out;
    StartNode(2);
    EXPECT_GE(Answered(2, late, {0}, Clock::now()), 0) << "the restarted node did not catch up";

    // The server killed in the middle of an add of 200 references, one per transaction:
    // the add connects again, learns what was stored, and goes on.
    const int bulk_first = 100, bulk_count = 200;
    const std::string base = folder_.File("bulk");
    { std::ofstream(base + ".in") << Records(bulk_first, bulk_count); }
    pg_server::Process bulk = pg_server::Spawn({QUORVEL_EXE, "add", "--batch", "1", uri_, "-"},
                                               base + ".out", base + ".err", base + ".in");
    while (Lines(bulk.Out()).size() < 3 && bulk.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t before_restart = Lines(bulk.Out()).size();
    server_->RestartImmediately();
    EXPECT_EQ(bulk.Wait(), 0) << bulk.Err();
    EXPECT_LT(before_restart, static_cast<size_t>(bulk_count)) << "the add ended before the kill";
    std::set<std::string> bulk_names;
    for (const std::string& line : Lines(bulk.Out())) {
        bulk_names.insert(Field(line, "name"));
        ids[Field(line, "name")] = std::stoll(Field(line, "id"));
    }
    EXPECT_EQ(bulk_names.size(), static_cast<size_t>(bulk_count));

    // The catalogue holds each reference once, under the id its add gave; ids run from 1
    // without a gap (a batch rolled back by the kill gave its ids back).
    catalogue::Catalogue reader(uri_, false);
    std::map<std::string, int64_t> held;
    for (const auto& ref : reader.List()) {
        EXPECT_TRUE(held.emplace(ref.name, ref.id).second) << ref.name << " is there twice";
    }
    std::map<std::string, int64_t> expected = ids;
    expected.erase(Name(0));
    EXPECT_EQ(held, expected);
    std::vector<int64_t> given;
    for (const auto& entry : ids) given.push_back(entry.second);
    std::sort(given.begin(), given.end());
    for (size_t i = 0; i < given.size(); ++i) ASSERT_EQ(given[i], static_cast<int64_t>(i + 1));
    const int64_t head = reader.ChangesAfter(0, 0).head;

    // Every node gets there, through the restart of the server.
    for (int n = 0; n < kNodes; ++n) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        Result status = Quorvel({"follow", "--status", uri_, NodeIndex(n)});
        while (Field(status.out, "applied") != std::to_string(head) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            status = Quorvel({"follow", "--status", uri_, NodeIndex(n)});
        }
        EXPECT_EQ(Field(status.out, "applied"), std::to_string(head)) << status.out << status.err;
        EXPECT_EQ(Field(status.out, "behind"), "0");
    }
    for (int n = 0; n < kNodes; ++n) EXPECT_EQ(nodes_[n].Stop(SIGTERM), 0) << nodes_[n].Err();

    // An index file given the same references in the catalogue's order, and the same
    // removal, answers every query exactly as each node does.
    std::vector<std::pair<int64_t, std::string>> by_id;
    for (const auto& entry : ids) by_id.emplace_back(entry.second, entry.first);
    std::sort(by_id.begin(), by_id.end());
    std::string all_records;
    for (const auto& entry : by_id) all_records += Record(std::stoi(entry.second.substr(3)));
    const std::string plain = folder_.File("plain.qidx");
    const Result made = Quorvel({"add", "--batch", "1000", plain, "-"}, all_records);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> made_lines = Lines(made.out);
    ASSERT_EQ(made_lines.size(), by_id.size());
    for (size_t i = 0; i < by_id.size(); ++i) {
        ASSERT_EQ(Field(made_lines[i], "id"), std::to_string(by_id[i].first));
    }
    ASSERT_EQ(Quorvel({"remove", "--name", plain, Name(0)}).status, 0);
    std::vector<int> every;
    for (int r = 0; r < kRecordings; ++r) every.push_back(r);
    std::string input = QueryRecords(every);
    for (size_t u = 0; u < unknown_.size(); ++u) {
        input += "{\"metadata\":{\"filename\":\"unknown" + std::to_string(u) + "\"},\"code\":\"" +
                 unknown_[u] + "\"}\n";
    }
    const Result answers = Quorvel({"query", "--top", "3", plain, "-"}, input);
    ASSERT_EQ(answers.status, 0) << answers.err;
    ASSERT_EQ(Lines(answers.out).size(), every.size() + unknown_.size());
    for (int n = 0; n < kNodes; ++n) {
        const Result node = Quorvel({"query", "--top", "3", NodeIndex(n), "-"}, input);
        EXPECT_EQ(node.status, 0) << node.err;
        EXPECT_EQ(node.out, answers.out) << "node " << n << " answers otherwise";
    }
    std::printf("slowest answer of a node after a commit: %.3f s\n", slowest);
}

}  // namespace
