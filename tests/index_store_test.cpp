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
#include "sqlite_file.h"

namespace {

using match::CodeSet;
using match::FingerprintIndex;
using match::IndexError;
using match::IndexStore;

// A fresh index path in the test's temporary folder, removed with its log files.
class TempIndex {
  public:
    // Only clears and names a path, without making a file, so the test that needs a missing index
    // can use the object as it stands. The process id keeps test processes running at the same
    // time apart. Ids come round again, and a killed run never reaches its destructor, so
    // leftovers under the same name are removed first.
    explicit TempIndex(const std::string& name)
        : path_(testing::TempDir() + "quorvel_" + name + "_" + std::to_string(getpid()) + ".qidx") {
        Remove();
    }
    ~TempIndex() { Remove(); }
    const std::string& path() const { return path_; }

  private:
    void Remove() {
        // The empty suffix stands for the main file. The log files must go with it, since SQLite
        // may take a -wal left beside a new database of the same name for that database's own. A
        // failed removal is ignored, because usually some of the three do not exist.
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
    }
    std::string path_;
};

// Built on the first call and shared from then on; if several threads make that first call, the
// language lets one build the strings while the others wait. Seeds 300 to 307 give eight
// recordings of 20 * 11025 = 220500 samples each, in the same order on every call, so an index
// into the list names the same recording throughout a test.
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

// Sends each code set through PackOnsets and UnpackOnsets and compares both ends, then spoils the
// packed bytes to see that damage is noticed.
TEST(IndexStore, PackingKeepsEveryCode) {
    for (const std::string& code : CodeStrings()) {
        const CodeSet codes = match::ParseCodeString(code);
        const std::string packed = match::PackOnsets(codes);
        const CodeSet back = match::UnpackOnsets(packed);
        EXPECT_EQ(back.code_count, codes.code_count);
        // Turning the unpacked set back into text must give the very string it was parsed from.
        // This catches a changed code or time that an equal code_count would let through.
        EXPECT_EQ(Codegen::createCodeString(match::CodesOf(back)), code);
        // A few bytes per code: a time step and 20 bits per real hash.
        EXPECT_LT(packed.size(), static_cast<size_t>(codes.code_count) * 3);
        // The packed form must be used up exactly: one byte too few and one byte too many both
        // throw. The check for damaged references further down relies on such errors.
        EXPECT_THROW(match::UnpackOnsets(packed.substr(0, packed.size() - 1)),
                     match::CodeStringError);
        EXPECT_THROW(match::UnpackOnsets(packed + "x"), match::CodeStringError);
    }
    // A set without codes is valid input and must come back as an empty set, not as an error.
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
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the whole text is on disk before an IndexStore looks at it.
    std::ofstream(other.path()) << "just some text, not a database at all, long enough to be read";
    // Asking for the index to be made is no leave to replace a file that is already there, so both
    // values must end in the same error.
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
// the offsets were stored is read as it is, and brought up to date by its first change, its
// references at offset 0.
TEST(IndexStore, KeepsStartOffsetsAndUpgradesOlderFiles) {
    TempIndex file("format1");
    const std::string packed = match::PackOnsets(match::ParseCodeString(CodeStrings()[0]));
    {
        // The old file is written with plain SQLite calls, because IndexStore is used here only on
        // the reading and upgrading side. Its refs table has no column for a start offset, and its
        // format row says 1.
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
        // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes
        // during the call.
        sqlite3_bind_blob(insert, 1, packed.data(), static_cast<int>(packed.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // The statement has to go before the connection: sqlite3_close refuses to close while a
        // prepared statement is still alive, and the file would stay open under the IndexStore
        // that follows.
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    IndexStore store(file.path(), false);
    // This is the first change to the old file, so the upgrade happens here. The row written
    // before it must then read as offset 0 and the new one as 40.
    store.AddBatch({{"new", match::ParseCodeString(CodeStrings()[1]), 40}});
    std::vector<std::pair<std::string, double>> seen;
    store.LoadSince(0, [&](int64_t, const std::string& name, double start, CodeSet&& codes) {
        seen.emplace_back(name, start);
        EXPECT_GT(codes.code_count, 0);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"old", 0}, {"new", 40}}));
    // A second connection, opened while the first is still there, must accept the upgraded file
    // without trying to convert it again.
    IndexStore again(file.path(), false);  // already up to date
    EXPECT_EQ(again.Count(), 2);
}

TEST(IndexStore, ReferencesSurviveReopeningAndAreFound) {
    TempIndex file("reopen");
    std::vector<int64_t> ids;
    {
        FingerprintIndex index(file.path(), true);
        // The ids are kept in the order the references were given, so ids[2] belongs to the quoted
        // name added next. The quotes check that a name comes back unchanged, whatever characters
        // it holds.
        ids = index.AddBatch({{"a.mp3", CodeStrings()[0]}, {"b.mp3", CodeStrings()[1]}});
        ids.push_back(index.Add("c \"quoted\".mp3", CodeStrings()[2]));
        // One bad code string fails the whole batch. The valid "d" before it must not be stored
        // either, which the size of 3 after reopening confirms.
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
    // The index is created and closed before any thread starts, because the writer and the readers
    // all open it without asking for it to be made.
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
                // n runs from 0 to 47 over the 12 batches of 4. With 8 code strings, each one ends
                // up in 6 references, for example string 1 in ref1, ref9, ref17 and so on.
                const int n = batch * kBatchSize + i;
                refs.push_back({"ref" + std::to_string(n),
                                match::ParseCodeString(CodeStrings()[n % CodeStrings().size()])});
            }
            store.AddBatch(refs);
        }
        // Cleared only after the last AddBatch has returned, so a reader that sees false can count
        // on all the batches being committed.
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
                // A size such as 6 would mean that half a batch was visible, and a smaller size
                // than last time that the reader had gone back to an older state.
                if (now % kBatchSize != 0 || now < seen) ++failures;
                seen = now;
                if (now > 0) {
                    // r is 0 to 3, and the first batch holds strings 0 to 3, so any reader that
                    // sees references at all must find its own string. Only the prefix of the name
                    // is checked, because several references share that string and any of them may
                    // come first.
                    const auto found = index.Query(CodeStrings()[r]);
                    if (found.empty() || found[0].name.rfind("ref", 0) != 0) ++failures;
                }
                ++reads;
            } while (writing);
            // The loop may have refreshed just before the last commit, so one more refresh is
            // needed before the size is compared with 12 * 4 = 48.
            index.Refresh();
            if (index.Size() != kBatches * kBatchSize) ++failures;
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    // The do loop gives each of the 4 readers at least one read, so a count above 4 shows that
    // some reader went round again and saw the index more than once.
    EXPECT_GT(reads.load(), 4);
}

// A writer process killed in the middle of its third batch leaves an index that opens,
// passes SQLite's integrity check, holds exactly the first two batches, and takes more.
TEST(IndexStore, CrashInTheMiddleOfABatchKeepsTheCommittedOnes) {
    TempIndex file("crash");
    // Fetched before the fork, so the child inherits the finished strings and does not have to
    // compute them.
    const auto& strings = CodeStrings();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IndexStore store(file.path(), true);
        int n = 0;
        // n carries on from one call to the next: the batches of 3, 2 and 5 are named ref0 to
        // ref2, ref3 and ref4, and ref5 to ref9.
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
        // The callback gets a row number within the batch and kills the process at number 2 of the
        // five, while the batch is still open. SIGKILL cannot be caught, so no destructor runs and
        // nothing gets a chance to roll back or close the file.
        store.AddBatch(batch(5), [](size_t row) {
            if (row == 2) raise(SIGKILL);
        });
        // Should the kill fail, _exit keeps the child from returning into the test runner, and a
        // normal exit makes the signal check in the parent fail.
        _exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    {
        // SQLite itself opens the file first, so what the crash left is judged without IndexStore
        // having a hand in it.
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
    // 3 + 2 references from the two finished batches; nothing of the third may show.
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

// Lists which of the database and the files SQLite may put beside it exist, the main file first. A
// result of just the path itself therefore means that opening left nothing behind.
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
    // Each case sets either sql or text. The WAL case matters because that mode is stored in the
    // file, so an ordinary open and read would put -wal and -shm files beside it. The last case
    // has only the first 6 bytes of the 16-byte text that begins an SQLite file.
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
        // Taken once, before the first attempt, so a change made by any of the four opens below
        // still shows at the end.
        const std::string before = index_fixture::FileBytes(path);
        for (bool create : {false, true}) {
            try {
                IndexStore store(path, create);
                ADD_FAILURE() << "opened it, create " << create;
            } catch (const IndexError& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                    << error.what();
                // The message has to name the file as well as the reason.
                EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            }
            try {
                FingerprintIndex index(path, create);
                ADD_FAILURE() << "opened it as a fingerprint index, create " << create;
            } catch (const IndexError&) {
            }
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not two
            // binary files.
            EXPECT_TRUE(index_fixture::FileBytes(path) == before) << "the file changed";
            EXPECT_EQ(FilesOf(path), std::vector<std::string>{path});
        }
    }

    // Without sql the file is made with zero bytes. The other case creates and drops a table,
    // which leaves a real SQLite file of more than zero bytes whose schema is empty.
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
        // Opened without asking for creation, which works only if the block above really turned
        // the file into an index.
        IndexStore store(path, false);
        EXPECT_EQ(store.Count(), 1);
    }
}

// A reference whose stored onsets cannot be read back is left out, reported once by name,
// and everything else keeps working: opening, queries, adds. Check finds it, and removes
// it when asked.
TEST(IndexStore, ADamagedReferenceIsLeftOut) {
    TempIndex file("damaged");
    {
        FingerprintIndex index(file.path(), true);
        index.AddBatch({{"a", CodeStrings()[0]}, {"b", CodeStrings()[1]}, {"c", CodeStrings()[2]}});
    }
    // Replaces only the blob of "b" with two bytes that do not unpack. The row, its id and its
    // name stay, so the warning can still say which reference is meant.
    RunSql(file.path(), "UPDATE refs SET onsets = x'0102' WHERE id = 2");
    std::vector<std::string> warnings;
    FingerprintIndex index(file.path(), false, [&](const match::DamagedReference& damaged) {
        warnings.push_back(damaged.message);
    });
    EXPECT_EQ(index.Size(), 2u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("reference 2 (b) is damaged"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(file.path()), std::string::npos) << warnings[0];
    const auto found = index.Query(CodeStrings()[2]);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].name, "c");
    // The new id is 4 although only two references were loaded: the damaged row still holds id 2,
    // and numbering goes on from what the table has, not from what the index could read.
    EXPECT_EQ(index.Add("d", CodeStrings()[3]), 4);
    EXPECT_EQ(index.Query(CodeStrings()[3]).at(0).name, "d");
    ASSERT_EQ(index.Damaged().size(), 1u);
    EXPECT_EQ(index.Damaged()[0].id, 2);
    EXPECT_EQ(warnings.size(), 1u);  // once, however often the index is read

    IndexStore store(file.path(), false);
    const IndexStore::CheckReport report = store.Check(false);
    EXPECT_TRUE(report.file_problems.empty());
    ASSERT_EQ(report.damaged.size(), 1u);
    EXPECT_EQ(report.damaged[0].id, 2);
    EXPECT_EQ(report.damaged[0].name, "b");
    EXPECT_FALSE(report.removed);
    // Count takes in every row, the damaged one included, so it says 4 while the fingerprint index
    // holds only a, c and d.
    EXPECT_EQ(store.Count(), 4);
    // Only a check that is asked to remove changes the file: the report before this had removed
    // false and left all 4 rows in place.
    EXPECT_TRUE(store.Check(true).removed);
    EXPECT_EQ(store.Count(), 3);
    EXPECT_TRUE(store.Check(false).damaged.empty());
    index.Refresh();  // read anew after the removal: nothing damaged left to report
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_EQ(warnings.size(), 1u);
}

// Keeps the order and any repeated names, which the tests on listing and removal depend on.
std::vector<std::string> NamesOf(const std::vector<IndexStore::ReferenceInfo>& refs) {
    std::vector<std::string> names;
    for (const auto& ref : refs) names.push_back(ref.name);
    return names;
}

int64_t ApplicationId(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &stmt, nullptr);
    const int64_t id = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return id;
}

// An index written by the quorvel of format 2 (tests/data/index_format2.qidx: the
// example's first 10 s, its seconds 10 to 30 made with start offset 10, and all 30 s)
// is read as it is, without a byte changed, and brought up to format 3 in place by its
// first change; a newer format is refused.
TEST(IndexStore, ReadsAndUpgradesAnIndexOfTheFormatBefore) {
    index_fixture::TempFolder folder;
    const std::string path = folder.File("old.qidx");
    // The test works on a copy, since the upgrade rewrites the file in place and the test data
    // must stay in the old format for the next run.
    index_fixture::CopyFile(std::string(QUORVEL_TEST_DATA_DIR) + "/index_format2.qidx", path);
    const std::string before = index_fixture::FileBytes(path);
    const std::vector<std::string> names = {"first ten seconds.mp3", "from second ten.mp3",
                                            "whole.mp3"};
    const double offsets[] = {0, 10, 0}, seconds[] = {10, 20, 30};
    // Used both before and after the upgrade, so the conversion must keep ids, order, names,
    // offsets and lengths. An ASSERT in here leaves only the lambda, and the test goes on.
    auto expect_listed = [&](IndexStore& store) {
        const auto refs = store.List();
        ASSERT_EQ(NamesOf(refs), names);
        for (size_t i = 0; i < refs.size(); ++i) {
            EXPECT_EQ(refs[i].id, static_cast<int64_t>(i + 1));
            EXPECT_EQ(refs[i].start_offset, offsets[i]);
            EXPECT_EQ(refs[i].metadata, "");
            EXPECT_NEAR(refs[i].seconds, seconds[i], 1.5) << refs[i].name;
        }
        // 10 + 20 + 30 = 60 seconds in hours, with 3 seconds to spare. That is tighter than the
        // single lengths allow together, which could add up to 4.5 seconds.
        EXPECT_NEAR(store.Stats().hours, 60.0 / 3600, 3.0 / 3600);
    };
    {
        IndexStore reader(path, false);
        EXPECT_EQ(reader.FileFormat(), 2);
        expect_listed(reader);
        EXPECT_EQ(reader.Check(false).damaged.size(), 0u);
        CodeSet whole;
        // The callback keeps the last set it is handed, and the query below expects that to be
        // reference 3, the whole 30 s.
        reader.LoadSince(2, [&](int64_t, const std::string&, double, CodeSet&& codes) {
            whole = std::move(codes);
        });
        FingerprintIndex index(path);
        EXPECT_EQ(index.Size(), 3u);
        EXPECT_EQ(index.Query(whole).at(0).name, "whole.mp3");
    }
    EXPECT_TRUE(index_fixture::FileBytes(path) == before) << "reading changed the file";

    {
        IndexStore writer(path, true);
        // The format is already 3 here, before anything is added: opening with create true is
        // enough to bring the file up to date, while the reader above, opened with false, left it
        // at 2.
        EXPECT_EQ(writer.FileFormat(), 3);
        expect_listed(writer);
        EXPECT_EQ(
            writer.AddBatch({{"new", match::ParseCodeString(CodeStrings()[0]), 0, "{\"k\": 1}"}}),
            std::vector<int64_t>{4});
        // Metadata is stored in compact form, so the space after the colon is gone when it is read
        // back.
        EXPECT_EQ(writer.Metadata(4), "{\"k\":1}");
    }
    EXPECT_EQ(ApplicationId(path), 0x51564958);
    IndexStore upgraded(path, false);
    EXPECT_EQ(upgraded.FileFormat(), 3);
    EXPECT_EQ(upgraded.Count(), 4);

    const std::string newer = folder.File("newer.qidx");
    index_fixture::CopyFile(std::string(QUORVEL_TEST_DATA_DIR) + "/index_format2.qidx", newer);
    // Only the format number changes; the tables stay those of format 2. The refusal must
    // therefore come from the number itself, not from some table that fails to read.
    RunSql(newer, "UPDATE quorvel_index SET format = 4");
    const std::string newer_bytes = index_fixture::FileBytes(newer);
    for (bool create : {false, true}) {
        try {
            IndexStore store(newer, create);
            ADD_FAILURE() << "opened format 4";
        } catch (const IndexError& error) {
            EXPECT_NE(std::string(error.what()).find("not a quorvel index of this version"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_TRUE(index_fixture::FileBytes(newer) == newer_bytes);
}

// References keep the metadata and seconds given at add time; metadata that is not a JSON
// object adds nothing. Removal by id and by name, statistics, and ids never given twice.
TEST(IndexStore, ListsRemovesAndCountsReferences) {
    TempIndex file("list");
    IndexStore store(file.path(), true);
    const auto codes = [](int n) { return match::ParseCodeString(CodeStrings()[n]); };
    // In turn: an array, an object cut short, a number, a string, two objects in a row, and null.
    // All but the cut one and the pair are valid JSON, yet none is a single object.
    for (const char* bad : {"[1]", "{\"open\": ", "5", "\"text\"", "{} {}", "null"}) {
        EXPECT_THROW(store.AddBatch({{"fine", codes(0)}, {"bad", codes(1), 0, bad}}),
                     match::MetadataError)
            << bad;
    }
    // The valid "fine" in each failed batch was not kept either, and the ids given next start at
    // 1.
    EXPECT_EQ(store.Count(), 0);
    const std::vector<int64_t> ids =
        store.AddBatch({{"a", codes(0), 0, " { \"artist\" : \"Nobody\",\n \"year\": 1999 } "},
                        {"b", codes(1)},
                        {"c", codes(2), 12, "{}", 42.5},
                        {"b", codes(3)}});
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
    const auto refs = store.List();
    ASSERT_EQ(NamesOf(refs), (std::vector<std::string>{"a", "b", "c", "b"}));
    EXPECT_EQ(refs[0].metadata, "{\"artist\":\"Nobody\",\"year\":1999}");
    // No metadata reads back as an empty string, which stays distinct from an empty object that
    // was given as such.
    EXPECT_EQ(refs[1].metadata, "");
    EXPECT_EQ(refs[2].metadata, "{}");
    EXPECT_EQ(refs[2].start_offset, 12);
    // A length given at add time wins over the codes: this recording has 20 s of sound but is
    // listed with 42.5.
    EXPECT_EQ(refs[2].seconds, 42.5);
    EXPECT_NEAR(refs[0].seconds, 20, 1.0);  // worked out from the codes of 20 s
    EXPECT_EQ(store.Metadata(1), refs[0].metadata);
    EXPECT_EQ(store.Metadata(2), "");
    // An id that does not exist gives the same empty string as a reference without metadata, so
    // this call cannot tell the two apart.
    EXPECT_EQ(store.Metadata(99), "");

    const IndexStore::Statistics stats = store.Stats();
    EXPECT_EQ(stats.references, 4);
    double total = 0;
    for (const auto& ref : refs) total += ref.seconds;
    // The statistics must agree with the listing: three lengths of about 20 s and the given 42.5
    // make roughly 102.5 s, and the same total divides the file size below.
    EXPECT_DOUBLE_EQ(stats.hours, total / 3600);
    EXPECT_GE(stats.file_bytes, 4096);
    EXPECT_DOUBLE_EQ(stats.bytes_per_second, stats.file_bytes / total);

    // Removes every reference of that name and returns their ids; a name that is no longer there
    // gives an empty list, not an error.
    EXPECT_EQ(store.RemoveByName("b"), (std::vector<int64_t>{2, 4}));
    EXPECT_TRUE(store.RemoveByName("b").empty());
    EXPECT_TRUE(store.Remove(3));
    EXPECT_FALSE(store.Remove(3));
    EXPECT_FALSE(store.Remove(99));
    EXPECT_EQ(NamesOf(store.List()), std::vector<std::string>{"a"});
    // The largest id was removed: the next one is still new.
    EXPECT_EQ(store.AddBatch({{"e", codes(4)}}), std::vector<int64_t>{5});
    // Counts removing calls, not references: RemoveByName took two at once and Remove(3) one,
    // which makes 2. The calls that found nothing to remove add nothing.
    EXPECT_EQ(store.CurrentVersion().removals, 2);
}

// A reader that keeps the index open stops finding a reference another connection has
// removed, and goes on finding what is added after.
TEST(IndexStore, ARunningReaderSeesRemovals) {
    TempIndex file("removal");
    {
        FingerprintIndex writer(file.path(), true);
        writer.AddBatch(
            {{"a", CodeStrings()[0]}, {"b", CodeStrings()[1]}, {"c", CodeStrings()[2]}});
    }
    FingerprintIndex reader(file.path());
    // This first query makes sure the reader has "b" in hand, so that its absence later can only
    // come from noticing the removal.
    ASSERT_EQ(reader.Query(CodeStrings()[1]).at(0).name, "b");
    IndexStore other(file.path(), false);
    ASSERT_TRUE(other.Remove(2));
    // No Refresh is called between the removal and this query: Query itself has to notice that the
    // file has changed. The same goes for the added "d" below.
    const auto found = reader.Query(CodeStrings()[1]);
    EXPECT_EQ(reader.Size(), 2u);
    for (const auto& candidate : found) EXPECT_NE(candidate.name, "b");
    other.AddBatch({{"d", match::ParseCodeString(CodeStrings()[3])}});
    EXPECT_EQ(reader.Query(CodeStrings()[3]).at(0).name, "d");
    EXPECT_EQ(reader.Query(CodeStrings()[0]).at(0).name, "a");
    // a, c and d: three loaded at first, one removed, one added.
    EXPECT_EQ(reader.Size(), 3u);
}

}  // namespace
