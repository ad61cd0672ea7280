// Access to the index file from outside the one process that writes it: readers who may
// only read it (another user, read-only media), several writers making the same new index
// at once, and copies of the file (by hand and by IndexStore::Backup).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "index_fixture.h"
#include "match/fingerprint_index.h"
#include "match/index_store.h"

namespace {

using index_fixture::ChildResult;
using index_fixture::CodeStrings;
using index_fixture::Exists;
using index_fixture::kSkipped;
using index_fixture::References;
using index_fixture::RunInChild;
using index_fixture::TempFolder;
using match::FingerprintIndex;
using match::IndexError;
using match::IndexStore;

// Makes an index of 3 references (in 2 batches) at path and closes it.
void MakeIndex(const std::string& path) {
    IndexStore store(path, true);
    store.AddBatch(References("ref", 2));
    store.AddBatch(References("ref", 1, 2));
}

// Opens the index at path only to read, and checks it holds the 3 references of
// MakeIndex and finds one of them. "" when it does.
std::string ReadIndex(const std::string& path) {
    FingerprintIndex index(path);
    if (index.Size() != 3) return "holds " + std::to_string(index.Size()) + " references";
    const auto found = index.Query(CodeStrings()[1]);
    if (found.empty() || found[0].name != "ref1") return "does not find ref1";
    return "";
}

// Root may write anything, so the reader in the child becomes nobody first. The folder
// of the index is root's and closed to others: the reader cannot make files in it.
TEST(IndexAccess, AnotherUserCanQueryAnIndexItMayOnlyRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.File("refs.qidx");
    MakeIndex(path);
    {
        // A reader of root's, open the whole time, changes nothing.
        FingerprintIndex root_reader(path);
        const ChildResult result = RunInChild([&] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(kSkipped);
            }
            if (access(path.c_str(), W_OK) == 0) return std::string("the index is writable");
            return ReadIndex(path);
        });
        if (result.code == kSkipped) GTEST_SKIP() << "cannot become uid 65534";
        EXPECT_EQ(result.code, 0) << result.message;
    }
    // And with no other connection open.
    const ChildResult result = RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(kSkipped);
        }
        return ReadIndex(path);
    });
    EXPECT_EQ(result.code, 0) << result.message;

    // Without the -wal and -shm files, which the reader may not make, it cannot read the
    // index safely (its owner may be writing it), and says why instead of reading it
    // as if it could not change.
    for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
    const ChildResult refused = RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(kSkipped);
        }
        try {
            FingerprintIndex index(path);
        } catch (const IndexError& error) {
            return std::string(error.what()).find("-wal and -shm") != std::string::npos
                       ? std::string()
                       : std::string(error.what());
        }
        return std::string("opened it");
    });
    EXPECT_EQ(refused.code, 0) << refused.message;
}

// The index folder seen through a read-only bind mount, in a mount namespace of the child's
// own, where no -wal or -shm file can be made: as the writer left it (an empty log and its
// index), as a copy of the main file alone (read as immutable), and with a log that still
// holds the last batch (the writer died before it closed): readable with its -shm file,
// refused without, since an immutable read would miss that batch.
TEST(IndexAccess, QueriesWorkOnReadOnlyMedia) {
    struct Case {
        const char* what;
        bool writer_dies;
        std::vector<const char*> removed;
        bool immutable;
        const char* error;  // "" when the index reads
    } cases[] = {
        {"as the writer left it", false, {}, false, ""},
        {"the main file alone", false, {"-wal", "-shm"}, true, ""},
        {"a log that holds a batch", true, {}, false, ""},
        {"a log that holds a batch, without -shm", true, {"-shm"}, false, "holds changes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder source, view;
        const std::string path = source.File("refs.qidx");
        if (c.writer_dies) {
            const ChildResult writer = RunInChild([&] {
                IndexStore* store = new IndexStore(path, true);
                store->AddBatch(References("ref", 2));
                store->AddBatch(References("ref", 1, 2));
                _exit(0);  // without closing: the log keeps what it holds
                return std::string();
            });
            ASSERT_EQ(writer.code, 0) << writer.message;
            ASSERT_GT(index_fixture::FileBytes(path + "-wal").size(), 0u);
        } else {
            MakeIndex(path);
        }
        for (const char* suffix : c.removed) std::remove((path + suffix).c_str());
        const ChildResult result = RunInChild([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(source.path().c_str(), view.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, view.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) != 0) {
                _exit(kSkipped);
            }
            const std::string probe = view.File("probe");
            if (open(probe.c_str(), O_WRONLY | O_CREAT, 0644) >= 0) {
                return std::string("the mount is writable");
            }
            const std::string index = view.File("refs.qidx");
            try {
                IndexStore store(index, false);
                if (store.Immutable() != c.immutable) return std::string("immutable or not");
                if (store.Count() != 3) return "holds " + std::to_string(store.Count());
                try {
                    store.AddBatch(References("more", 1));
                    return std::string("added to it");
                } catch (const IndexError& error) {
                    if (std::string(error.what()).find("read-only") == std::string::npos) {
                        return std::string("add: ") + error.what();
                    }
                }
            } catch (const IndexError& error) {
                if (*c.error != '\0' &&
                    std::string(error.what()).find(c.error) != std::string::npos) {
                    return std::string();
                }
                throw;
            }
            if (*c.error != '\0') return std::string("read it");
            return ReadIndex(index);
        });
        if (result.code == kSkipped) GTEST_SKIP() << "cannot make a read-only bind mount here";
        EXPECT_EQ(result.code, 0) << result.message;
    }
}

// Writers that make the same new index at once, 3 threads and 3 processes, each adding
// batches of 2, where there is no file or an empty one; a reader opens it all along.
// Every batch lands, and the reader sees either no index yet or whole batches.
TEST(IndexAccess, WritersMakingTheSameNewIndexAtOnce) {
    constexpr int kWriters = 3, kBatches = 3, kBatchSize = 2;
    for (int round = 0; round < 6; ++round) {
        // Every other round the file is there already, empty (made by hand, say).
        const bool empty_file = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (empty_file ? ", empty file" : ""));
        TempFolder folder;
        const std::string path = folder.File("new.qidx");
        if (empty_file) std::ofstream(path, std::ios::binary);
        auto write = [&](int writer) {
            IndexStore store(path, true);
            for (int b = 0; b < kBatches; ++b) {
                store.AddBatch(
                    References("w" + std::to_string(writer) + "-", kBatchSize, b * kBatchSize));
            }
        };
        // The processes are forked before any thread starts, and wait for a byte on the
        // pipe so that all the writers begin together.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kWriters; ++p) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(go[1]);
                char byte;
                if (read(go[0], &byte, 1) != 1) _exit(2);
                try {
                    write(kWriters + p);
                } catch (const std::exception& error) {
                    fprintf(stderr, "writer process %d: %s\n", p, error.what());
                    _exit(1);
                }
                _exit(0);
            }
            children.push_back(child);
        }
        close(go[0]);
        std::atomic<int> failures{0};
        std::atomic<bool> writing{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&, t] {
                try {
                    write(t);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "writer thread " << t << ": " << error.what();
                }
            });
        }
        std::thread reader([&] {
            do {
                if (!Exists(path)) continue;
                try {
                    FingerprintIndex index(path);
                    if (index.Size() % kBatchSize != 0) ++failures;
                } catch (const IndexError& error) {
                    // Only the moment between the existence check and the open may fail.
                    if (std::string(error.what()).find("does not exist") == std::string::npos) {
                        ADD_FAILURE() << "reader: " << error.what();
                    }
                }
            } while (writing);
        });
        ASSERT_EQ(::write(go[1], "gogogo", kWriters), kWriters);
        close(go[1]);
        for (std::thread& thread : threads) thread.join();
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        writing = false;
        reader.join();
        EXPECT_EQ(failures.load(), 0);
        IndexStore store(path, false);
        EXPECT_EQ(store.Count(), 2 * kWriters * kBatches * kBatchSize);
    }
}

// A copy of the main file alone, taken after the writer has closed while a reader still
// has the index open, holds every batch.
TEST(IndexAccess, ACopyOfTheClosedIndexHoldsEveryBatch) {
    TempFolder folder;
    const std::string path = folder.File("refs.qidx");
    { IndexStore create(path, true); }
    FingerprintIndex reader(path);
    MakeIndex(path);
    index_fixture::CopyFile(path, folder.File("copy.qidx"));
    IndexStore copy(folder.File("copy.qidx"), false);
    EXPECT_EQ(copy.Count(), 3);
    reader.Refresh();
    EXPECT_EQ(reader.Size(), 3u);
}

// A backup taken while one connection queries and another adds batches of 2 is a whole
// index of one moment: it passes SQLite's integrity check, holds whole batches, and every
// reference in it reads back. An existing destination is refused unless overwriting is
// asked for, and no partial file is left beside it.
TEST(IndexAccess, BackupWhileOthersReadAndWrite) {
    TempFolder folder;
    const std::string path = folder.File("refs.qidx"), copy = folder.File("copy.qidx");
    MakeIndex(path);
    std::atomic<bool> busy{true};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        FingerprintIndex index(path);
        while (busy) {
            if (index.Query(CodeStrings()[0]).at(0).name != "ref0") ++failures;
        }
    });
    std::thread writer([&] {
        IndexStore store(path, false);
        for (int b = 0; busy && b < 2000; ++b) store.AddBatch(References("more", 2, 2 * b));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        IndexStore store(path, false);
        store.Backup(copy);
        try {
            store.Backup(copy);
            ADD_FAILURE() << "overwrote the copy";
        } catch (const IndexError& error) {
            EXPECT_NE(std::string(error.what()).find("exists"), std::string::npos) << error.what();
        }
    }
    busy = false;
    reader.join();
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    const int64_t final_count = IndexStore(path, false).Count();
    {
        IndexStore backup(copy, false);
        EXPECT_EQ(backup.Check(false).file_problems, std::vector<std::string>{});
        EXPECT_TRUE(backup.Check(false).damaged.empty());
        const int64_t count = backup.Count();
        EXPECT_GE(count, 3);
        EXPECT_LT(count, final_count);  // taken while the writer wrote
        EXPECT_EQ(count % 2, 1) << count;
        int64_t visited = 0;
        backup.LoadSince(0,
                         [&](int64_t, const std::string&, double, match::CodeSet&&) { ++visited; });
        EXPECT_EQ(visited, count);
        FingerprintIndex index(copy);
        EXPECT_EQ(index.Query(CodeStrings()[1]).at(0).name, "ref1");
    }
    // Overwriting, asked for, gives the index as it is now.
    IndexStore store(path, false);
    store.Backup(copy, true);
    EXPECT_EQ(IndexStore(copy, false).Count(), store.Count());
    const std::string fresh = folder.File("fresh.qidx");
    std::ofstream(fresh) << "not an index";
    store.Backup(fresh, true);
    EXPECT_EQ(IndexStore(fresh, false).Count(), store.Count());
    EXPECT_THROW(store.Backup(path, true), IndexError);  // onto itself
    EXPECT_EQ(store.Count(), IndexStore(copy, false).Count());
    DIR* listing = opendir(folder.path().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = readdir(listing)) {
        EXPECT_EQ(std::string(entry->d_name).find("partial"), std::string::npos) << entry->d_name;
    }
    closedir(listing);
}

}  // namespace
