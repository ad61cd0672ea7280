// The SQLite index: packing of references, opening errors, readers while a writer adds,
// and a writer killed in the middle of a batch.
#include "match/index_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "index_fixture.h"
#include "match/fingerprint_index.h"
#include "match_signals.h"

namespace {

using match::CodeSet;
using match::FingerprintIndex;
using match::IndexError;
using match::IndexStore;

// A fresh index path in the test's temporary folder, removed with its log files.
class TempIndex {
  public:
    explicit TempIndex(const std::string& name)
        : path_(testing::TempDir() + "quorvel_" + name + "_" + std::to_string(getpid()) + ".qidx") {
        Remove();
    }
    ~TempIndex() { Remove(); }
    const std::string& path() const { return path_; }

  private:
    void Remove() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    }
    std::string path_;
};

const std::vector<std::string>& CodeStrings() {
    static const std::vector<std::string> strings = [] {
        std::vector<std::string> out;
        for (uint32_t seed = 0; seed < 8; ++seed) {
            out.push_back(match_signals::CodeStringOf(test_signals::Music(20 * 11025, 300 + seed)));
        }
        return out;
    }();
    return strings;
}

TEST(IndexStore, PackingKeepsEveryCode) {
    for (const std::string& code : CodeStrings()) {
        const CodeSet codes = match::ParseCodeString(code);
        const std::string packed = match::PackOnsets(codes);
        const CodeSet back = match::UnpackOnsets(packed);
        EXPECT_EQ(back.code_count, codes.code_count);
        EXPECT_EQ(Codegen::createCodeString(match::CodesOf(back)), code);
        // A few bytes per code: a time step and 20 bits per real hash.
        EXPECT_LT(packed.size(), static_cast<size_t>(codes.code_count) * 3);
        EXPECT_THROW(match::UnpackOnsets(packed.substr(0, packed.size() - 1)),
                     match::CodeStringError);
        EXPECT_THROW(match::UnpackOnsets(packed + "x"), match::CodeStringError);
    }
    EXPECT_EQ(match::UnpackOnsets(match::PackOnsets(CodeSet())).code_count, 0);
}

TEST(IndexStore, OpeningErrorsAreClear) {
    TempIndex missing("missing");
    try {
        IndexStore store(missing.path(), false);
        ADD_FAILURE() << "opened a missing index";
    } catch (const IndexError& error) {
        EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos)
            << error.what();
    }
    TempIndex other("other");
    std::ofstream(other.path()) << "just some text, not a database at all, long enough to be read";
    for (bool create : {false, true}) {
        try {
            IndexStore store(other.path(), create);
            ADD_FAILURE() << "opened a text file";
        } catch (const IndexError& error) {
            EXPECT_NE(std::string(error.what()).find("is not a quorvel index"), std::string::npos)
                << error.what();
        }
    }
}

// Each reference keeps the start offset its codes were made with; an index written before
// the offsets were stored is brought up to date when opened, its references at offset 0.
TEST(IndexStore, KeepsStartOffsetsAndUpgradesOlderFiles) {
    TempIndex file("format1");
    const std::string packed = match::PackOnsets(match::ParseCodeString(CodeStrings()[0]));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE quorvel_index(format INTEGER NOT NULL);"
                               "INSERT INTO quorvel_index VALUES (1);"
                               "CREATE TABLE refs(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                               "onsets BLOB NOT NULL)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO refs(name, onsets) VALUES ('old', ?)", -1,
                                     &insert, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(insert, 1, packed.data(), static_cast<int>(packed.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    IndexStore store(file.path(), false);
    store.AddBatch({{"new", match::ParseCodeString(CodeStrings()[1]), 40}});
    std::vector<std::pair<std::string, double>> seen;
    store.LoadSince(0, [&](int64_t, const std::string& name, double start, CodeSet&& codes) {
        seen.emplace_back(name, start);
        EXPECT_GT(codes.code_count, 0);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"old", 0}, {"new", 40}}));
    IndexStore again(file.path(), false);  // already up to date
    EXPECT_EQ(again.Count(), 2);
}

TEST(IndexStore, ReferencesSurviveReopeningAndAreFound) {
    TempIndex file("reopen");
    std::vector<int64_t> ids;
    {
        FingerprintIndex index(file.path(), true);
        ids = index.AddBatch({{"a.mp3", CodeStrings()[0]}, {"b.mp3", CodeStrings()[1]}});
        ids.push_back(index.Add("c \"quoted\".mp3", CodeStrings()[2]));
        EXPECT_THROW(index.AddBatch({{"d", CodeStrings()[3]}, {"bad", "not a code string"}}),
                     match::CodeStringError);
    }
    ASSERT_EQ(ids.size(), 3u);
    FingerprintIndex index(file.path());
    EXPECT_EQ(index.Size(), 3u);
    const auto found = index.Query(CodeStrings()[2]);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].id, ids[2]);
    EXPECT_EQ(found[0].name, "c \"quoted\".mp3");
    EXPECT_GE(found[0].confidence, match::kAcceptConfidence);
}

// One writer adds batches of 4 while 4 readers keep reading: every reader sees whole
// batches only, never fewer references than before, and finds what it has seen added.
TEST(IndexStore, ReadersWhileAWriterAdds) {
    TempIndex file("concurrent");
    { IndexStore create(file.path(), true); }
    constexpr int kBatches = 12, kBatchSize = 4;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0}, reads{0};
    std::thread writer([&] {
        IndexStore store(file.path(), false);
        for (int batch = 0; batch < kBatches; ++batch) {
            std::vector<IndexStore::NewReference> refs;
            for (int i = 0; i < kBatchSize; ++i) {
                const int n = batch * kBatchSize + i;
                refs.push_back({"ref" + std::to_string(n),
                                match::ParseCodeString(CodeStrings()[n % CodeStrings().size()])});
            }
            store.AddBatch(refs);
        }
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            FingerprintIndex index(file.path());
            size_t seen = 0;
            do {
                index.Refresh();
                const size_t now = index.Size();
                if (now % kBatchSize != 0 || now < seen) ++failures;
                seen = now;
                if (now > 0) {
                    const auto found = index.Query(CodeStrings()[r]);
                    if (found.empty() || found[0].name.rfind("ref", 0) != 0) ++failures;
                }
                ++reads;
            } while (writing);
            index.Refresh();
            if (index.Size() != kBatches * kBatchSize) ++failures;
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 4);
}

// A writer process killed in the middle of its third batch leaves an index that opens,
// passes SQLite's integrity check, holds exactly the first two batches, and takes more.
TEST(IndexStore, CrashInTheMiddleOfABatchKeepsTheCommittedOnes) {
    TempIndex file("crash");
    const auto& strings = CodeStrings();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IndexStore store(file.path(), true);
        int n = 0;
        auto batch = [&](int size) {
            std::vector<IndexStore::NewReference> refs;
            for (int i = 0; i < size; ++i, ++n) {
                refs.push_back({"ref" + std::to_string(n),
                                match::ParseCodeString(strings[n % strings.size()])});
            }
            return refs;
        };
        store.AddBatch(batch(3));
        store.AddBatch(batch(2));
        store.AddBatch(batch(5), [](size_t row) {
            if (row == 2) raise(SIGKILL);
        });
        _exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close(db);
    }
    IndexStore store(file.path(), false);
    EXPECT_EQ(store.Count(), 5);
    std::vector<std::string> names;
    store.LoadSince(0, [&](int64_t, const std::string& name, double, CodeSet&& codes) {
        names.push_back(name);
        EXPECT_GT(codes.code_count, 0);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"ref0", "ref1", "ref2", "ref3", "ref4"}));
    store.AddBatch({{"after", match::ParseCodeString(strings[0])}});
    EXPECT_EQ(store.Count(), 6);
}

// Runs sql on the SQLite file at path with a plain connection.
void RunSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

std::vector<std::string> FilesOf(const std::string& path) {
    std::vector<std::string> found;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (index_fixture::Exists(path + suffix)) found.push_back(path + suffix);
    }
    return found;
}

// A database of another program, and a file that is no database at all, are refused
// with a clear message whether or not the index is to be made, and are left as they were,
// byte for byte, with no file beside them. An empty file, and an SQLite file without
// tables, become an index.
TEST(IndexStore, RefusesFilesThatAreNotIndexes) {
    index_fixture::TempFolder folder;
    struct Case {
        const char* name;
        const char* sql;   // makes an SQLite file, when not null
        const char* text;  // otherwise the file's bytes
        const char* message;
    } cases[] = {
        {"notes.db", "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('keep me')", nullptr,
         "not a quorvel index"},
        {"wal-notes.db",
         "PRAGMA journal_mode=WAL; CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('x')",
         nullptr, "not a quorvel index"},
        {"text.txt", nullptr, "just some text, not a database at all, long enough to be read",
         "not an SQLite database"},
        {"short.bin", nullptr, "SQLite", "not an SQLite database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.name);
        if (c.sql != nullptr) {
            RunSql(path, c.sql);
        } else {
            std::ofstream(path, std::ios::binary) << c.text;
        }
        const std::string before = index_fixture::FileBytes(path);
        for (bool create : {false, true}) {
            try {
                IndexStore store(path, create);
                ADD_FAILURE() << "opened it, create " << create;
            } catch (const IndexError& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                    << error.what();
                EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            }
            try {
                FingerprintIndex index(path, create);
                ADD_FAILURE() << "opened it as a fingerprint index, create " << create;
            } catch (const IndexError&) {
            }
            EXPECT_TRUE(index_fixture::FileBytes(path) == before) << "the file changed";
            EXPECT_EQ(FilesOf(path), std::vector<std::string>{path});
        }
    }

    struct Empty {
        const char* name;
        const char* sql;
    } empties[] = {{"zero-bytes.qidx", nullptr},
                   {"no-tables.qidx", "CREATE TABLE gone(x); DROP TABLE gone"}};
    for (const Empty& e : empties) {
        SCOPED_TRACE(e.name);
        const std::string path = folder.File(e.name);
        if (e.sql != nullptr) {
            RunSql(path, e.sql);
        } else {
            std::ofstream(path, std::ios::binary);
        }
        {
            IndexStore store(path, true);
            store.AddBatch({{"one", match::ParseCodeString(CodeStrings()[0])}});
        }
        IndexStore store(path, false);
        EXPECT_EQ(store.Count(), 1);
    }
}

// A reference whose stored onsets cannot be read back is left out, and everything else
// keeps working: opening, queries, adds.
TEST(IndexStore, ADamagedReferenceIsLeftOut) {
    TempIndex file("damaged");
    {
        FingerprintIndex index(file.path(), true);
        index.AddBatch({{"a", CodeStrings()[0]}, {"b", CodeStrings()[1]}, {"c", CodeStrings()[2]}});
    }
    RunSql(file.path(), "UPDATE refs SET onsets = x'0102' WHERE id = 2");
    FingerprintIndex index(file.path());
    EXPECT_EQ(index.Size(), 2u);
    const auto found = index.Query(CodeStrings()[2]);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].name, "c");
    EXPECT_EQ(index.Add("d", CodeStrings()[3]), 4);
    EXPECT_EQ(index.Query(CodeStrings()[3]).at(0).name, "d");
}

}  // namespace
