// The catalogue in PostgreSQL and the follower that keeps a node's index in step with it,
// against a real server of the test's own (pg_server.h): the log and its order under
// concurrent writers, batches that a dying writer or a stopped server leave whole or
// absent, the schema version, the identity of a catalogue, and a follower killed at any
// moment that neither repeats nor skips a change.
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "catalogue/follower.h"
#include "index_fixture.h"
#include "match/index_store.h"
#include "pg_server.h"

namespace {

using catalogue::Catalogue;
using catalogue::Follower;
using index_fixture::References;
using index_fixture::TempFolder;
using match::IndexStore;

TEST(CatalogueTarget, ShowsNoPassword) {
    const struct {
        const char* target;
        const char* shown;
    } cases[] = {
        {"postgresql://alice:s3cret@db.example:5432/refs",
         "postgresql://alice@db.example:5432/refs"},
        {"postgres://alice:s3cret@h1,h2:5433/refs?sslmode=require&password=s3cret",
         "postgres://alice@h1,h2:5433/refs?sslmode=require"},
        {"postgresql:///refs?host=/run/db&pass%77ord=s3cret&user=bob",
         "postgresql:///refs?host=/run/db&user=bob"},
        {"postgresql://alice:p@ss@host/refs", "postgresql://alice@host/refs"},
        {"postgresql://alice:p/ss@host/refs", "postgresql://alice@host/refs"},
        {"postgresql://alice@host/refs?password=s3cret", "postgresql://alice@host/refs"},
        {"postgresql://host", "postgresql://host"},
        {"host=db password='s3 cr\\'et' dbname=refs", "host=db dbname=refs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalogue::WithoutPassword(c.target), c.shown) << c.target;
    }
    EXPECT_TRUE(catalogue::IsCatalogueTarget("postgres://h/db"));
    EXPECT_TRUE(catalogue::IsCatalogueTarget("postgresql:///db"));
    EXPECT_FALSE(catalogue::IsCatalogueTarget("refs.qidx"));
    EXPECT_FALSE(catalogue::IsCatalogueTarget("postgresql:db"));
}

class CatalogueTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        try {
            server_ = new pg_server::Server();
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(failure_, "");
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        database_ = "t_" + name;
        server_->CreateDatabase(database_);
        uri_ = server_->Uri(database_);
    }

    std::string Index(const std::string& name) const { return folder_.File(name); }

    static pg_server::Server* server_;
    static std::string failure_;
    TempFolder folder_;
    std::string database_;
    std::string uri_;
};

pg_server::Server* CatalogueTest::server_ = nullptr;
std::string CatalogueTest::failure_;

std::vector<int64_t> Ids(const std::vector<IndexStore::ReferenceInfo>& refs) {
    std::vector<int64_t> ids;
    for (const auto& ref : refs) ids.push_back(ref.id);
    return ids;
}

TEST_F(CatalogueTest, LogsChangesInOrderAndNodesApplyThemWithTheCataloguesIds) {
    Catalogue writer(uri_, true);
    std::vector<IndexStore::NewReference> first = References("a", 5);
    first[1].metadata = "{ \"artist\" : \"x\",  \"year\": 1999 }";
    first[3].start_offset = 12.5;
    EXPECT_EQ(writer.AddBatch(first), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(writer.Remove(3));
    EXPECT_FALSE(writer.Remove(3));
    EXPECT_EQ(writer.RemoveByName("a4"), std::vector<int64_t>{5});
    EXPECT_EQ(writer.AddBatch(References("b", 2)), (std::vector<int64_t>{6, 7}));
    EXPECT_THROW(writer.AddBatch({{"bad", first[0].codes, 0, "[1]"}}), match::MetadataError);

    const std::vector<IndexStore::ReferenceInfo> listed = writer.List();
    EXPECT_EQ(Ids(listed), (std::vector<int64_t>{1, 2, 4, 6, 7}));
    EXPECT_EQ(listed[1].metadata, "{\"artist\":\"x\",\"year\":1999}");
    EXPECT_EQ(listed[2].start_offset, 12.5);

    // The log: every change in order, an add whose reference is gone marked absent.
    Catalogue reader(uri_, false);
    const catalogue::ChangeRound all = reader.ChangesAfter(0, 100);
    EXPECT_EQ(all.catalogue, writer.Id());
    EXPECT_EQ(all.head, 9);
    EXPECT_EQ(all.last, 9);
    EXPECT_EQ(all.next_age, 0);
    const struct {
        int64_t ref;
        bool remove, present;
    } expected[] = {{1, false, true}, {2, false, true},  {3, false, false},
                    {4, false, true}, {5, false, false}, {3, true, false},
                    {5, true, false}, {6, false, true},  {7, false, true}};
    ASSERT_EQ(all.changes.size(), 9u);
    for (size_t i = 0; i < all.changes.size(); ++i) {
        EXPECT_EQ(all.changes[i].id, expected[i].ref) << i;
        EXPECT_EQ(all.changes[i].remove, expected[i].remove) << i;
        EXPECT_EQ(all.changes[i].present, expected[i].present) << i;
    }
    const catalogue::ChangeRound part = reader.ChangesAfter(3, 2);
    EXPECT_EQ(part.last, 5);
    ASSERT_EQ(part.changes.size(), 2u);
    EXPECT_EQ(part.changes[0].id, 4);
    EXPECT_GT(part.next_age, 0);
    EXPECT_EQ(part.after_mark, reader.ChangesAfter(0, 3).last_mark);
    EXPECT_NE(part.after_mark, part.last_mark);

    // A node: the same references under the same ids, with the same bytes.
    Follower follower(uri_, Index("node.qidx"), {});
    const catalogue::FollowStatus status = follower.CatchUp();
    EXPECT_EQ(status.applied, 9);
    EXPECT_EQ(status.behind, 0);
    EXPECT_EQ(status.catalogue, writer.Id());
    IndexStore node(Index("node.qidx"), false);
    const std::vector<IndexStore::ReferenceInfo> held = node.List();
    ASSERT_EQ(Ids(held), Ids(listed));
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].name, listed[i].name);
        EXPECT_EQ(held[i].metadata, listed[i].metadata);
        EXPECT_EQ(held[i].start_offset, listed[i].start_offset);
        EXPECT_EQ(held[i].seconds, listed[i].seconds);
    }
    std::map<std::string, std::string> packed;
    for (const auto& ref : first) packed[ref.name] = match::PackOnsets(ref.codes);
    for (const auto& ref : References("b", 2)) packed[ref.name] = match::PackOnsets(ref.codes);
    node.LoadSince(0, [&](int64_t, const std::string& name, double, match::CodeSet&& codes) {
        EXPECT_EQ(match::PackOnsets(codes), packed[name]) << name;
    });
    EXPECT_EQ(node.Followed().last_change, 9);

    // Its ids are the catalogue's: it takes no references of its own.
    IndexStore local(Index("node.qidx"), true);
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { local.AddBatch(References("c", 1)); }, [&] { local.Remove(1); },
             [&] { local.RemoveByName("a0"); }}) {
        try {
            attempt();
            ADD_FAILURE() << "a node's index took a change of its own";
        } catch (const match::IndexError& error) {
            EXPECT_NE(std::string(error.what()).find("follows catalogue " + writer.Id()),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(local.Count(), 5);
}

TEST_F(CatalogueTest, RefusesANewerSchemaAndIndexesThatAreNotItsNodes) {
    {
        Catalogue writer(uri_, true);
        writer.AddBatch(References("a", 2));
    }
    server_->CreateDatabase(database_ + "_other");
    Catalogue(server_->Uri(database_ + "_other"), true).AddBatch(References("o", 1));

    Follower(uri_, Index("node.qidx"), {}).CatchUp();
    try {
        Follower(server_->Uri(database_ + "_other"), Index("node.qidx"), {}).CatchUp();
        ADD_FAILURE() << "a node followed a second catalogue";
    } catch (const match::IndexError& error) {
        EXPECT_NE(std::string(error.what()).find("follows another catalogue"), std::string::npos)
            << error.what();
    }
    IndexStore(Index("own.qidx"), true).AddBatch(References("own", 1));
    try {
        Follower(uri_, Index("own.qidx"), {}).CatchUp();
        ADD_FAILURE() << "a node took an index with references of its own";
    } catch (const match::IndexError& error) {
        EXPECT_NE(std::string(error.what()).find("holds references of its own"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(IndexStore(Index("own.qidx"), false).Count(), 1);

    catalogue::Connection(uri_).Run("UPDATE quorvel_schema SET version = 2", "test");
    const std::string with_password =
        "postgresql://quorvel:topsecret@/" + database_ + "?host=" + server_->Folder();
    try {
        Catalogue newer(with_password, true);
        ADD_FAILURE() << "a catalogue of a newer schema was opened";
    } catch (const catalogue::CatalogueVersionError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("has schema version 2"), std::string::npos) << message;
        EXPECT_EQ(message.find("topsecret"), std::string::npos) << message;
    }
    // A follower stops on it rather than trying again for ever.
    Follower follower(uri_, Index("node.qidx"), {});
    EXPECT_THROW(follower.Run(), catalogue::CatalogueVersionError);
}

// The writers also start at once on a database without tables: one catalogue is made.
TEST_F(CatalogueTest, ConcurrentWritersAppendToTheLogInCommitOrder) {
    constexpr int kWriters = 4, kBatches = 10, kPerBatch = 3;
    std::atomic<bool> done{false};
    std::vector<std::vector<int64_t>> given(kWriters);
    std::vector<std::string> failures(kWriters + 1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                Catalogue writer(uri_, true);
                for (int b = 0; b < kBatches; ++b) {
                    // Slow transactions, so that writers wait on each other.
                    const auto ids = writer.AddBatch(
                        References("w" + std::to_string(w) + "-" + std::to_string(b) + "-",
                                   kPerBatch),
                        [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
                    given[w].insert(given[w].end(), ids.begin(), ids.end());
                }
            } catch (const std::exception& error) {
                failures[w] = error.what();
            }
        });
    }
    // A reader that follows the log meanwhile: ChangesAfter throws at any gap, which a
    // change committed before one with a smaller id would leave.
    std::vector<int64_t> seen;
    std::thread reader([&] {
        try {
            Catalogue follower(uri_, false);
            int64_t last = 0;
            for (bool finished = false; !finished;) {
                finished = done.load();
                const catalogue::ChangeRound round = follower.ChangesAfter(last, 7);
                for (const auto& change : round.changes) seen.push_back(change.id);
                last = round.last;
                if (round.changes.size() == 7) finished = false;
            }
        } catch (const std::exception& error) {
            failures[kWriters] = error.what();
        }
    });
    for (auto& writer : writers) writer.join();
    done.store(true);
    reader.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    const int total = kWriters * kBatches * kPerBatch;
    std::vector<int64_t> all;
    for (const auto& ids : given) {
        ASSERT_EQ(ids.size(), static_cast<size_t>(kBatches * kPerBatch));
        for (size_t i = 0; i < ids.size(); i += kPerBatch) {
            EXPECT_EQ(ids[i + kPerBatch - 1], ids[i] + kPerBatch - 1) << "a batch not contiguous";
        }
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int64_t> one_to_total(total);
    for (int i = 0; i < total; ++i) one_to_total[i] = i + 1;
    EXPECT_EQ(all, one_to_total);
    EXPECT_EQ(seen, one_to_total);
}

TEST_F(CatalogueTest, ABatchIsStoredWholeOrNotAtAll) {
    Catalogue writer(uri_, true);
    writer.AddBatch(References("a", 2));
    // A writer that dies in the middle of its batch.
    const pid_t child = fork();
    if (child == 0) {
        try {
            Catalogue dying(uri_, true);
            dying.AddBatch(References("dead", 6), [](size_t row) {
                if (row == 3) _exit(7);
            });
        } catch (...) {
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(Ids(writer.List()), (std::vector<int64_t>{1, 2}));

    // A server that is down for longer than the writer waits: nothing stored, said so.
    server_->Stop();
    writer.SetReconnectSeconds(0.5);
    try {
        writer.AddBatch(References("late", 3));
        ADD_FAILURE() << "a batch was added with the server down";
    } catch (const catalogue::ConnectionLost& error) {
        EXPECT_NE(std::string(error.what()).find("a batch of 3 references was not stored"),
                  std::string::npos)
            << error.what();
    }
    server_->Start();
    // The ids go on without a gap: neither batch took any.
    EXPECT_EQ(writer.AddBatch(References("b", 1)), std::vector<int64_t>{3});
    EXPECT_EQ(Catalogue(uri_, false).ChangesAfter(0, 100).changes.size(), 3u);
}

// The references a node should hold at change position: those added up to it and not
// removed up to it, less those the catalogue holds no longer (an add of a reference
// removed later is skipped).
std::set<int64_t> HeldAt(const catalogue::ChangeRound& log, int64_t position) {
    std::set<int64_t> held;
    for (int64_t c = 0; c < position; ++c) {
        const auto& change = log.changes[c];
        if (change.remove) {
            held.erase(change.id);
        } else if (change.present) {
            held.insert(change.id);
        }
    }
    return held;
}

TEST_F(CatalogueTest, AKilledFollowerNeitherRepeatsNorSkipsAChange) {
    Catalogue writer(uri_, true);
    for (int b = 0; b < 10; ++b) {
        writer.AddBatch(References("r" + std::to_string(b) + "-", 20));
        writer.Remove(b * 20 + 7);
    }
    const catalogue::ChangeRound log = Catalogue(uri_, false).ChangesAfter(0, 1000);
    ASSERT_EQ(log.head, 210);
    const std::string index = Index("node.qidx");
    bool stopped_midway = false;
    for (int run = 0; run < 8; ++run) {
        // The child tells of every round it has applied; it is killed once it has applied
        // a few more than before, wherever it then is.
        int rounds[2];
        ASSERT_EQ(pipe(rounds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(rounds[0]);
            Follower::Options options;
            options.round_changes = 2;
            options.on_round = [&](const catalogue::FollowStatus&, int64_t, int64_t) {
                if (write(rounds[1], "r", 1) != 1) _exit(2);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            };
            try {
                Follower(uri_, index, options).CatchUp();
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        close(rounds[1]);
        char byte;
        for (int r = 0; r < 1 + 3 * run && read(rounds[0], &byte, 1) == 1; ++r) {
        }
        kill(child, SIGKILL);
        close(rounds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!index_fixture::Exists(index)) continue;
        IndexStore node(index, false);
        const int64_t position = node.Followed().last_change;
        const std::vector<int64_t> ids = Ids(node.List());
        const std::set<int64_t> held = HeldAt(log, position);
        EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), held) << "at change " << position;
        stopped_midway = stopped_midway || (position > 0 && position < log.head);
    }
    EXPECT_TRUE(stopped_midway) << "no follower was killed in the middle of the log";
    Follower(uri_, index, {}).CatchUp();
    EXPECT_EQ(Ids(IndexStore(index, false).List()), Ids(writer.List()));
}

TEST_F(CatalogueTest, ARoundThatFailsLeavesTheIndexAndItsPositionAsTheyWere) {
    Catalogue writer(uri_, true);
    writer.AddBatch(References("a", 2));
    const std::string index = Index("node.qidx");
    Follower(uri_, index, {}).CatchUp();
    // A row put in behind the store's back takes the id of the next reference but one.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT INTO refs(id, name, onsets) SELECT 4, 'squatter', onsets "
                               "FROM refs WHERE id = 1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    writer.AddBatch(References("b", 3));
    EXPECT_THROW(Follower(uri_, index, {}).CatchUp(), match::IndexError);
    IndexStore node(index, false);
    EXPECT_EQ(node.Followed().last_change, 2);
    EXPECT_EQ(Ids(node.List()), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(CatalogueTest, ANodeAheadOfARestoredCatalogueWaitsAndRefusesOtherChanges) {
    std::string id;
    {
        Catalogue writer(uri_, true);
        writer.AddBatch(References("a", 3));
        id = writer.Id();
    }
    // A copy as of change 3 (a backup), while the catalogue goes on to change 5.
    const std::string copy = database_ + "_copy";
    server_->CreateDatabase(copy, database_);
    Catalogue(uri_, true).AddBatch(References("b", 2));
    Follower(uri_, Index("node.qidx"), {}).CatchUp();

    // Restored from the copy, the catalogue is behind the node: it waits.
    Catalogue restored(server_->Uri(copy), true);
    EXPECT_EQ(restored.Id(), id);
    const catalogue::FollowStatus waiting =
        Follower(server_->Uri(copy), Index("node.qidx"), {}).Check();
    EXPECT_EQ(waiting.applied, 5);
    EXPECT_EQ(waiting.head, 3);
    EXPECT_NE(waiting.problem.find("behind this node"), std::string::npos) << waiting.problem;
    // Once it has changes 4 and 5 again, they are other changes: the node cannot go on.
    restored.AddBatch(References("c", 3));
    try {
        Follower(server_->Uri(copy), Index("node.qidx"), {}).CatchUp();
        ADD_FAILURE() << "a node went on over changes it had applied differently";
    } catch (const match::IndexError& error) {
        EXPECT_NE(std::string(error.what()).find("the catalogue lost changes"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(IndexStore(Index("node.qidx"), false).Followed().last_change, 5);
}

TEST_F(CatalogueTest, TellsHowFarBehindANodeIs) {
    Follower::Options options;
    options.poll_seconds = 0.1;
    Follower idle(uri_, Index("node.qidx"), options);
    catalogue::FollowStatus status = idle.CatchUp();  // no tables yet: nothing to do
    EXPECT_EQ(status.catalogue, "");
    EXPECT_EQ(status.behind, 0);

    Catalogue writer(uri_, true);
    writer.AddBatch(References("a", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    status = idle.Check();
    EXPECT_EQ(status.head, 3);
    EXPECT_EQ(status.applied, 0);
    EXPECT_EQ(status.behind, 3);
    EXPECT_GE(status.seconds_behind, 0.3);
    EXPECT_LT(status.seconds_behind, 60);
    status = idle.CatchUp();
    EXPECT_EQ(status.behind, 0);
    EXPECT_EQ(status.seconds_behind, 0);
    EXPECT_EQ(catalogue::StatusJson(status),
              "{\"catalogue\":\"" + writer.Id() +
                  "\",\"applied\":3,\"head\":3,\"behind\":0,\"seconds_behind\":0.000,"
                  "\"connected\":true}");

    // A node running beside queries, through a stop of the server.
    catalogue::FollowerThread running(uri_, Index("running.qidx"), options);
    auto wait_for = [&](const std::function<bool(const catalogue::FollowStatus&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done(running.Status()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done(running.Status());
    };
    EXPECT_TRUE(wait_for([](const catalogue::FollowStatus& s) { return s.applied == 3; }));
    server_->Stop();
    EXPECT_TRUE(wait_for([](const catalogue::FollowStatus& s) { return !s.connected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    status = running.Status();
    EXPECT_GE(status.seconds_behind, 0.3) << "a node out of touch said it was up to date";
    EXPECT_NE(status.problem, "");
    server_->Start();
    Catalogue(uri_, true).AddBatch(References("b", 2));
    EXPECT_TRUE(wait_for([](const catalogue::FollowStatus& s) {
        return s.connected && s.applied == 5 && s.behind == 0;
    })) << catalogue::StatusJson(running.Status());
    EXPECT_EQ(running.Failure(), "");
    EXPECT_EQ(IndexStore(Index("running.qidx"), false).Count(), 5);
}

}  // namespace

namespace {

struct RunResult {
    int status;
    std::string out, err;
};

RunResult Quorvel(const TempFolder& folder, const std::vector<std::string>& args) {
    std::vector<std::string> command = {QUORVEL_EXE};
    command.insert(command.end(), args.begin(), args.end());
    pg_server::Process process = pg_server::Spawn(command, folder.File("out"), folder.File("err"));
    const int status = process.Wait();
    return {status, process.Out(), process.Err()};
}

TEST_F(CatalogueTest, QuorvelRemovesByIdAndNameFromFilesAndCatalogues) {
    IndexStore(Index("refs.qidx"), true).AddBatch(References("a", 3));
    Catalogue(uri_, true).AddBatch(References("a", 3));
    const std::string with_password =
        "postgresql://quorvel:topsecret@/" + database_ + "?host=" + server_->Folder();
    for (const std::string& target : {Index("refs.qidx"), with_password}) {
        // Ids and names in one command, in the order given.
        const RunResult removed = Quorvel(folder_, {"remove", target, "a2", "9", "1"});
        EXPECT_EQ(removed.status, 1) << target;
        EXPECT_EQ(removed.out, "{\"id\":3,\"name\":\"a2\"}\n{\"id\":1,\"name\":\"a0\"}\n");
        EXPECT_EQ(removed.err, "quorvel: no reference 9\n");
        // With --name, digits are a name.
        const RunResult by_name = Quorvel(folder_, {"remove", "--name", target, "2"});
        EXPECT_EQ(by_name.status, 1) << target;
        EXPECT_EQ(by_name.err, "quorvel: no reference named 2\n");
        EXPECT_EQ(Quorvel(folder_, {"remove", target, "-1"}).status, 2);
    }
    EXPECT_EQ(Ids(IndexStore(Index("refs.qidx"), false).List()), std::vector<int64_t>{2});
    EXPECT_EQ(Ids(Catalogue(uri_, false).List()), std::vector<int64_t>{2});
}

}  // namespace

namespace {

TEST_F(CatalogueTest, TakesWhatTheUriLeavesOutFromTheEnvironmentAndTheServiceFile) {
    std::ofstream(folder_.File("services.conf"))
        << "[refs]\nhost=" << server_->Folder() << "\nuser=quorvel\ndbname=" << database_ << "\n";
    setenv("PGSERVICEFILE", folder_.File("services.conf").c_str(), 1);
    EXPECT_EQ(Catalogue("postgresql://?service=refs", true).AddBatch(References("a", 1)),
              std::vector<int64_t>{1});
    unsetenv("PGSERVICEFILE");
    setenv("PGHOST", server_->Folder().c_str(), 1);
    setenv("PGUSER", "quorvel", 1);
    setenv("PGDATABASE", database_.c_str(), 1);
    EXPECT_EQ(Ids(Catalogue("postgresql://", false).List()), std::vector<int64_t>{1});
    unsetenv("PGHOST");
    unsetenv("PGUSER");
    unsetenv("PGDATABASE");
}

}  // namespace
