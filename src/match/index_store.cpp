#include "match/index_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "match/onset_timing.h"

namespace match {

namespace {

// The SQLite application id of an index file ("QVIX"), set from format 3 on. Files of
// formats 1 and 2 have none (0) and are told by their tables quorvel_index and refs.
constexpr int32_t kApplicationId = 0x51564958;

// How long a writer waits for the write lock, and a reader for a lock it needs.
constexpr int kBusyMilliseconds = 30000;
// How long a closing writer waits for readers to let it checkpoint the whole log.
constexpr int kCheckpointMilliseconds = 5000;

void PutVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

uint64_t GetVarint(const std::string& in, size_t& at) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= in.size()) throw CodeStringError("packed onsets are truncated");
        const uint8_t byte = static_cast<uint8_t>(in[at++]);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    throw CodeStringError("packed onsets hold a bad number");
}

// Real hashes of onset e of a band of count onsets.
int HashCount(size_t e, size_t count) {
    if (e + 1 == count) return 1;
    if (e + 2 == count) return 3;
    return kCodesPerOnset;
}

const char* const kOtherDatabase = "it is an SQLite database of another program";

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// A failure because another connection holds a lock: the operation may be tried again.
class Busy : public IndexError {
  public:
    using IndexError::IndexError;
};

bool IsBusy(int code) { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; }

[[noreturn]] void Throw(int code, const std::string& message) {
    if (IsBusy(code)) throw Busy(message);
    throw IndexError(message);
}

// Runs operation until it does not fail with Busy, for as long as the busy timeout. A
// busy handler does not cover everything: SQLite reports some lock conflicts at once (a
// change of journal mode, a log being recovered by another connection), and writers
// that make the same new index at once meet exactly those.
template <typename Operation>
auto Retrying(Operation operation) -> decltype(operation()) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMilliseconds);
    for (int attempt = 0;; ++attempt) {
        try {
            return operation();
        } catch (const Busy&) {
            if (std::chrono::steady_clock::now() > deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << attempt, 20)));
        }
    }
}

// A statement that finalizes itself.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        const int code = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
        if (code != SQLITE_OK) Throw(code, std::string("index: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() { return stmt_; }
    // The next row (true) or the end (false); throws with context on failure.
    bool Step(const std::string& context) {
        const int code = sqlite3_step(stmt_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        Throw(sqlite3_extended_errcode(db_), context + ": " + sqlite3_errmsg(db_));
    }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    void Bind(int at, int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
    void Bind(int at, double value) { sqlite3_bind_double(stmt_, at, value); }
    void Bind(int at, const std::string& text) {
        sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int at, const std::string& bytes) {
        sqlite3_bind_blob(stmt_, at, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT);
    }
    int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
    double Real(int column) { return sqlite3_column_double(stmt_, column); }
    bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Text(int column) {
        const void* bytes = sqlite3_column_blob(stmt_, column);
        return std::string(bytes ? static_cast<const char*>(bytes) : "",
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

bool FileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

off_t FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

bool OnReadOnlyMedia(const std::string& path) {
    struct statvfs info;
    return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The first bytes of the file: "" for an empty file. Throws IndexError when it cannot
// be read.
std::string FileStart(const std::string& path, size_t count) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IndexError("cannot open index " + path + ": " + std::strerror(errno));
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, &bytes[got], count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return bytes;
}

// The tables of an index of the current format, and its marks.
std::string Schema() {
    return "CREATE TABLE quorvel_index(format INTEGER NOT NULL, "
           "removals INTEGER NOT NULL DEFAULT 0, high_id INTEGER NOT NULL DEFAULT 0);"
           "CREATE TABLE refs(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
           "onsets BLOB NOT NULL, start_offset REAL NOT NULL DEFAULT 0, metadata TEXT, "
           "seconds REAL NOT NULL DEFAULT 0);"
           "INSERT INTO quorvel_index(format) VALUES (" +
           std::to_string(IndexStore::kFormatVersion) +
           ");PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
}

// Gives the whole file from the name to, in its folder: without replace only when to does
// not exist (false with errno EEXIST otherwise). The new name is synced with its folder.
bool PlaceFile(const std::string& from, const std::string& to, bool replace) {
    bool placed;
    if (replace) {
        placed = std::rename(from.c_str(), to.c_str()) == 0;
    } else {
        // link() rather than rename(): it fails when a file of that name has appeared
        // meanwhile instead of replacing it. A file system without hard links gets the
        // rename, with the name checked just before.
        placed = link(from.c_str(), to.c_str()) == 0;
        if (!placed && errno != EEXIST) {
            if (FileExists(to)) {
                errno = EEXIST;
            } else {
                placed = std::rename(from.c_str(), to.c_str()) == 0;
            }
        }
    }
    if (!placed) return false;
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

void RemoveWithLogs(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::remove((path + suffix).c_str());
    }
}

}  // namespace

// Checked with SQLite's JSON functions, on a database in memory: the check needs no index.
std::vector<std::string> CompactMetadata(const std::vector<IndexStore::NewReference>& refs) {
    std::vector<std::string> compact(refs.size());
    sqlite3* db = nullptr;
    std::unique_ptr<Statement> check;
    try {
        for (size_t i = 0; i < refs.size(); ++i) {
            if (refs[i].metadata.empty()) continue;
            if (!check) {
                if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                    throw IndexError("index: no memory to check metadata");
                }
                check.reset(
                    new Statement(db,
                                  "SELECT CASE WHEN json_valid(?1) AND json_type(?1) = 'object' "
                                  "THEN json(?1) END"));
            }
            check->Bind(1, refs[i].metadata);
            check->Step("metadata of " + refs[i].name);
            if (check->IsNull(0)) {
                throw MetadataError("metadata of " + refs[i].name +
                                    " is not a JSON object: " + refs[i].metadata);
            }
            compact[i] = check->Text(0);
            check->Reset();
        }
    } catch (...) {
        check.reset();
        sqlite3_close(db);
        throw;
    }
    check.reset();
    sqlite3_close(db);
    return compact;
}

namespace {

// A file URI for path that opens it as immutable, with the characters that a URI gives a
// meaning escaped.
std::string ImmutableUri(const std::string& path) {
    std::string uri = path[0] == '/' ? "file://" : "file:";
    for (const char ch : path) {
        if (ch == '%' || ch == '?' || ch == '#') {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(ch) >> 4];
            uri += kHex[static_cast<unsigned char>(ch) & 15];
        } else {
            uri += ch;
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

std::string PackOnsets(const CodeSet& codes) {
    std::string out;
    uint64_t bits = 0;
    int bit_count = 0;
    std::string hash_bytes;
    for (int b = 0; b < kBands; ++b) {
        const std::vector<Onset>& band = codes.bands[b];
        PutVarint(out, band.size());
        for (size_t e = 0; e < band.size(); ++e) {
            PutVarint(out, e == 0 ? band[e].time : band[e].time - band[e - 1].time);
            for (int k = 0; k < HashCount(e, band.size()); ++k) {
                bits |= static_cast<uint64_t>(band[e].hashes[k] & 0xFFFFF) << bit_count;
                bit_count += 20;
                while (bit_count >= 8) {
                    hash_bytes.push_back(static_cast<char>(bits & 0xFF));
                    bits >>= 8;
                    bit_count -= 8;
                }
            }
        }
    }
    if (bit_count > 0) hash_bytes.push_back(static_cast<char>(bits & 0xFF));
    return out + hash_bytes;
}

CodeSet UnpackOnsets(const std::string& packed) {
    CodeSet codes;
    size_t at = 0;
    size_t hash_total = 0;
    for (int b = 0; b < kBands; ++b) {
        const uint64_t count = GetVarint(packed, at);
        if (count > packed.size()) throw CodeStringError("packed onsets hold a bad count");
        std::vector<Onset>& band = codes.bands[b];
        band.resize(count);
        uint64_t time = 0;
        for (size_t e = 0; e < count; ++e) {
            const uint64_t step = GetVarint(packed, at);
            time = e == 0 ? step : time + step;
            if (time > UINT32_MAX || (e > 0 && step == 0)) {
                throw CodeStringError("packed onsets hold a bad time");
            }
            band[e].time = static_cast<uint32_t>(time);
            band[e].hash_count = HashCount(e, count);
            hash_total += band[e].hash_count;
            for (int k = band[e].hash_count; k < kCodesPerOnset; ++k)
                band[e].hashes[k] = kFillerHash[b];
        }
        codes.code_count += static_cast<int>(count * kCodesPerOnset);
    }
    if (packed.size() - at != (hash_total * 20 + 7) / 8) {
        throw CodeStringError("packed onsets have the wrong number of hash bytes");
    }
    uint64_t bits = 0;
    int bit_count = 0;
    for (auto& band : codes.bands) {
        for (Onset& onset : band) {
            for (int k = 0; k < onset.hash_count; ++k) {
                while (bit_count < 20) {
                    bits |= static_cast<uint64_t>(static_cast<uint8_t>(packed[at++])) << bit_count;
                    bit_count += 8;
                }
                onset.hashes[k] = static_cast<uint32_t>(bits & 0xFFFFF);
                bits >>= 20;
                bit_count -= 20;
            }
        }
    }
    return codes;
}

double CodedSeconds(const CodeSet& codes, double start_offset) {
    // The last two onsets of a band have no codes of their own; their times come from the
    // intervals that the hashes before them hold.
    const std::array<BandTiming, kBands> timing = TimeOnsets(codes);
    uint32_t last = 0;
    bool any = false;
    for (int b = 0; b < kBands; ++b) {
        if (codes.bands[b].empty()) continue;
        last = std::max(last, codes.bands[b].back().time);
        for (const uint32_t end : timing[b].ends) last = std::max(last, end);
        any = true;
    }
    return any ? std::max(0.0, last * kSecondsPerUnit - start_offset) : 0.0;
}

IndexStore::IndexStore(const std::string& path, bool create) : path_(path) {
    if (path.empty()) throw IndexError("index: no file name given");
    if (!create && !FileExists(path)) throw IndexError("index " + path + " does not exist");
    // A missing or empty file becomes a whole index at once (another writer's, perhaps).
    for (int attempt = 0; create && attempt < 3 && FileSize(path) <= 0; ++attempt) CreateFile();
    Open(create);
    if (create && writable_ && format_ < kFormatVersion) {
        try {
            Initialize();
        } catch (...) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }
}

// Opens the file, for writing when write is asked and allowed, only to read otherwise.
// An empty file is not opened at all (see Readable): SQLite deletes the log of a database
// without pages when it starts to read it, and beside an empty file that log may be that of
// the whole index that replaces it.
void IndexStore::Open(bool write) {
    if (FileSize(path_) == 0) {
        format_ = 0;
        return;
    }
    // Anything but an SQLite database is refused before SQLite opens it, and so is an
    // SQLite database that says it belongs to another program.
    const std::string header = FileStart(path_, 100);
    if (header.size() < 100 || header.compare(0, 16, std::string("SQLite format 3", 16)) != 0) {
        throw IndexError("index " + path_ +
                         " is not a quorvel index: it is not an SQLite database");
    }
    const uint32_t application = BigEndian32(header, 68);
    if (application != 0 && application != static_cast<uint32_t>(kApplicationId)) {
        throw IndexError("index " + path_ + " is not a quorvel index: " + kOtherDatabase);
    }
    if (application == 0) RefuseOtherDatabase();
    try {
        Connect(write);
        const int code = FirstRead();
        if (code != SQLITE_OK) {
            // A reader that may not make the -wal and -shm files beside the index cannot read
            // it through the log. Reading it as immutable (no locks, no log) is right only
            // when nobody can change the file while it is read, and when the log holds
            // nothing: on read-only media, with no log or an empty one (a writer
            // checkpoints it into the main file when it closes). Elsewhere another user
            // may be writing it at this moment, so the failure stands.
            const std::string message = sqlite3_errmsg(db_);
            if ((code & 0xFF) != SQLITE_CANTOPEN && (code & 0xFF) != SQLITE_READONLY) {
                Throw(code, "cannot open index " + path_ + ": " + message);
            }
            if (!OnReadOnlyMedia(path_)) {
                throw IndexError("cannot open index " + path_ + ": " + message +
                                 " (reading it needs its -wal and -shm files, which this user "
                                 "cannot make in its folder)");
            }
            if (FileSize(path_ + "-wal") > 0) {
                throw IndexError("cannot open index " + path_ + ": its log " + path_ +
                                 "-wal holds changes that cannot be read on read-only media "
                                 "without its -shm file");
            }
            immutable_ = true;
            Connect(false);
            const int again = FirstRead();
            if (again != SQLITE_OK) {
                Throw(again, "cannot open index " + path_ + ": " + sqlite3_errmsg(db_));
            }
        }
        Retrying([&] { Probe(); });
        KeepLogFiles();
    } catch (const IndexError& error) {
        sqlite3_close(db_);
        db_ = nullptr;
        writable_ = false;
        const std::string what = error.what();
        if (what.find("not a database") != std::string::npos) {
            throw IndexError("index " + path_ +
                             " is not a quorvel index: it is not an SQLite database");
        }
        throw;
    }
}

// Whether there is anything to read: a file that was empty is opened once it has content,
// and the format of a file without tables or of an older format is looked at again (a
// writer may have made or upgraded the index since).
bool IndexStore::Readable() {
    if (db_ == nullptr) {
        if (FileSize(path_) <= 0) return false;
        Open(false);
    }
    if (format_ < kFormatVersion) Retrying([&] { Probe(); });
    return format_ > 0;
}

// Makes a new index where there is no file or an empty one: its tables are made in a file
// of a name of its own and put in place whole, so that writers making the same new index
// at once never share a file that is half made, and readers see either no index or a
// whole one. An empty file is replaced by one writer at a time: each locks it, and
// replaces it only if it is still the empty file it locked. The file in place afterwards
// may be another writer's.
void IndexStore::CreateFile() {
    const int held = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (held >= 0) {
        struct stat locked, now;
        const bool still_empty = flock(held, LOCK_EX) == 0 && fstat(held, &locked) == 0 &&
                                 locked.st_size == 0 && stat(path_.c_str(), &now) == 0 &&
                                 now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
        if (!still_empty) {
            close(held);
            return;
        }
    }
    static std::atomic<unsigned> made{0};
    const std::string temporary =
        path_ + ".new-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    RemoveWithLogs(temporary);
    sqlite3* db = nullptr;
    std::string failure;
    if (sqlite3_open_v2(temporary.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        failure = db ? sqlite3_errmsg(db) : "out of memory";
    } else {
        char* message = nullptr;
        const std::string sql = "PRAGMA journal_mode=WAL;BEGIN IMMEDIATE;" + Schema() + "COMMIT;";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            failure = message ? message : sqlite3_errmsg(db);
        }
        sqlite3_free(message);
    }
    // The last connection's close checkpoints the log into the file and deletes it.
    if (sqlite3_close(db) != SQLITE_OK && failure.empty()) failure = "cannot close it";
    if (failure.empty() && !PlaceFile(temporary, path_, held >= 0) && errno != EEXIST) {
        failure = std::strerror(errno);
    }
    RemoveWithLogs(temporary);
    if (held >= 0) close(held);
    if (!failure.empty()) throw IndexError("cannot make index " + path_ + ": " + failure);
}

IndexStore::~IndexStore() {
    if (db_ != nullptr && writable_ && wrote_) {
        // The log is copied into the main file and emptied, so that the main file alone
        // holds every batch (for a copy of it, or for readers on read-only media). Readers
        // in the middle of a read hold the truncation off for a while; what they hold up
        // stays in the log for the next checkpoint.
        sqlite3_busy_timeout(db_, kCheckpointMilliseconds);
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close(db_);
}

void IndexStore::Connect(bool write) {
    int flags = SQLITE_OPEN_NOMUTEX;
    std::string name = path_;
    if (immutable_) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = ImmutableUri(path_);
    } else if (write) {
        flags |= SQLITE_OPEN_READWRITE;
    } else {
        flags |= SQLITE_OPEN_READONLY;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw IndexError("cannot open index " + path_ + ": " + message);
    }
    sqlite3_busy_timeout(db, kBusyMilliseconds);
    sqlite3_extended_result_codes(db, 1);
    // A read-write open of a file this user may not write falls back to reading.
    const bool writable = write && !immutable_ && sqlite3_db_readonly(db, "main") == 0;
    if (writable) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = db;
    writable_ = writable;
}

// The -wal and -shm files stay beside the index when the last connection closes, so that
// users who may read the index but not make files in its folder can still read it.
void IndexStore::KeepLogFiles() {
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// An SQLite file without an application id is an index of an older format, a database
// without tables, or a database of another program; the last is refused without a trace. It is told
// from the file alone, read as immutable: an ordinary open of a database in WAL mode would
// leave -wal and -shm files beside it. Only a clear answer counts (the file may be in the
// middle of being made by a writer); any doubt is left to the ordinary open and Probe.
void IndexStore::RefuseOtherDatabase() {
    sqlite3* db = nullptr;
    bool other = false;
    if (sqlite3_open_v2(ImmutableUri(path_).c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT count(*), count(CASE WHEN type = 'table' AND name IN "
                               "('quorvel_index', 'refs') THEN 1 END) FROM sqlite_master",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            other = sqlite3_column_int64(stmt, 0) > 0 && sqlite3_column_int64(stmt, 1) != 2;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    if (other) throw IndexError("index " + path_ + " is not a quorvel index: " + kOtherDatabase);
}

int IndexStore::FirstRead() {
    return Retrying([&] {
        sqlite3_stmt* stmt = nullptr;
        int code =
            sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
        if (code == SQLITE_OK) {
            code = sqlite3_step(stmt);
            if (code == SQLITE_ROW) code = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        if (code != SQLITE_OK) code = sqlite3_extended_errcode(db_);
        if (IsBusy(code)) throw Busy(sqlite3_errmsg(db_));
        return code;
    });
}

// Tells what the file holds, without writing to it: an index (format_ from 1 up), or
// nothing yet (0). Throws IndexError for a database of another program or a newer format.
void IndexStore::Probe() {
    Statement application(db_, "PRAGMA application_id");
    const int64_t id = application.Step("index " + path_) ? application.Int(0) : 0;
    Statement objects(db_,
                      "SELECT count(*), count(CASE WHEN type = 'table' AND name IN "
                      "('quorvel_index', 'refs') THEN 1 END) FROM sqlite_master");
    objects.Step("index " + path_);
    const int64_t count = objects.Int(0), ours = objects.Int(1);
    if (id == 0 && count == 0) {
        format_ = 0;
        return;
    }
    if ((id != kApplicationId && id != 0) || ours != 2) {
        throw IndexError("index " + path_ + " is not a quorvel index: " + kOtherDatabase);
    }
    Statement format(db_, "SELECT format FROM quorvel_index");
    const int64_t number = format.Step("index " + path_) ? format.Int(0) : 0;
    if (number < 1)
        throw IndexError("index " + path_ + " is not a quorvel index: it has no format");
    if (number > kFormatVersion) {
        throw IndexError("index " + path_ + " is not a quorvel index of this version (format " +
                         std::to_string(number) + "; this quorvel reads formats 1 to " +
                         std::to_string(kFormatVersion) + ")");
    }
    format_ = static_cast<int>(number);
}

// Makes the connection one that may write, with the file at the current format.
void IndexStore::Writable() {
    if (immutable_)
        throw IndexError("index " + path_ + " is on read-only media: it cannot be changed");
    if (db_ == nullptr) {  // the file was empty
        for (int attempt = 0; attempt < 3 && FileSize(path_) <= 0; ++attempt) CreateFile();
        Open(true);
        if (db_ == nullptr) throw IndexError("cannot make index " + path_);
    }
    if (!writable_) {
        Connect(true);
        if (!writable_) {
            const std::string why = OnReadOnlyMedia(path_) ? "it is on read-only media"
                                    : access(path_.c_str(), W_OK) != 0
                                        ? std::string(std::strerror(errno))
                                        : "SQLite opens it only to read";
            throw IndexError("index " + path_ + " cannot be written: " + why);
        }
        Retrying([&] { Probe(); });
        KeepLogFiles();
    }
    if (format_ < kFormatVersion) Initialize();
}

// Makes the tables of a file that has none, or brings an older index up to date; in one
// transaction, so that a reader sees either no index or a whole one.
void IndexStore::Initialize() {
    bool wal;
    {
        Statement mode(db_, "PRAGMA journal_mode");
        wal = mode.Step("index " + path_) && mode.Text(0) == "wal";
    }
    if (!wal) Retrying([&] { Exec("PRAGMA journal_mode=WAL"); });
    Begin();
    try {
        Probe();  // another writer may have made or upgraded it meanwhile
        if (format_ == 0) {
            Exec(Schema().c_str());
        } else if (format_ < kFormatVersion) {
            Migrate();
        }
        Commit();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        try {
            Probe();
        } catch (const IndexError&) {
        }
        throw;
    }
    format_ = kFormatVersion;
}

// Formats 1 and 2 to 3, inside the transaction of Initialize. Every reference's seconds of
// audio are worked out from its codes (0 for a damaged one).
void IndexStore::Migrate() {
    if (format_ < 2) Exec("ALTER TABLE refs ADD COLUMN start_offset REAL NOT NULL DEFAULT 0");
    Exec("ALTER TABLE refs ADD COLUMN metadata TEXT");
    Exec("ALTER TABLE refs ADD COLUMN seconds REAL NOT NULL DEFAULT 0");
    Exec("ALTER TABLE quorvel_index ADD COLUMN removals INTEGER NOT NULL DEFAULT 0");
    Exec("ALTER TABLE quorvel_index ADD COLUMN high_id INTEGER NOT NULL DEFAULT 0");
    std::vector<std::pair<int64_t, double>> seconds;
    {
        Statement select(db_, "SELECT id, onsets, start_offset FROM refs");
        while (select.Step("index " + path_ + ": cannot read the references")) {
            try {
                seconds.emplace_back(select.Int(0),
                                     CodedSeconds(UnpackOnsets(select.Text(1)), select.Real(2)));
            } catch (const CodeStringError&) {
            }
        }
    }
    Statement update(db_, "UPDATE refs SET seconds = ? WHERE id = ?");
    for (const auto& row : seconds) {
        update.Bind(1, row.second);
        update.Bind(2, row.first);
        update.Step("index " + path_ + ": cannot upgrade");
        update.Reset();
    }
    Exec(("UPDATE quorvel_index SET format = " + std::to_string(kFormatVersion) +
          ", high_id = (SELECT coalesce(max(id), 0) FROM refs)")
             .c_str());
    Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
}

void IndexStore::Begin() {
    Retrying([&] { Exec("BEGIN IMMEDIATE"); });
}

void IndexStore::Commit() {
    Exec("COMMIT");
    wrote_ = true;
}

void IndexStore::Fail(const std::string& what) {
    Throw(sqlite3_extended_errcode(db_),
          "index " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void IndexStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        Throw(sqlite3_extended_errcode(db_), "index " + path_ + ": " + text);
    }
}

// The column name of the current format, or the expression that stands for it in a file
// of a format older than since_format.
std::string IndexStore::Column(const char* name, int since_format, const char* otherwise) const {
    return format_ >= since_format ? name : otherwise;
}

DamagedReference IndexStore::Damaged(int64_t id, const std::string& name,
                                     const std::string& problem) const {
    return {id, name, problem,
            "index " + path_ + ": reference " + std::to_string(id) + " (" + name +
                ") is damaged and left out: " + problem};
}

std::vector<int64_t> IndexStore::AddBatch(const std::vector<NewReference>& refs,
                                          const std::function<void(size_t)>& after_row) {
    const std::vector<std::string> metadata = CompactMetadata(refs);
    Writable();
    std::vector<int64_t> ids;
    Begin();
    try {
        RefuseFollower();
        // Ids go on from the largest ever given, so that a removed reference's id is not
        // given to another.
        Statement next(db_,
                       "SELECT max(high_id, (SELECT coalesce(max(id), 0) FROM refs)) FROM "
                       "quorvel_index");
        next.Step("index " + path_ + ": cannot read the references");
        int64_t id = next.Int(0);
        Statement insert(db_,
                         "INSERT INTO refs(id, name, onsets, start_offset, metadata, seconds) "
                         "VALUES (?, ?, ?, ?, ?, ?)");
        for (size_t i = 0; i < refs.size(); ++i) {
            const NewReference& ref = refs[i];
            insert.Bind(1, ++id);
            insert.Bind(2, ref.name);
            insert.BindBlob(3, PackOnsets(ref.codes));
            insert.Bind(4, ref.start_offset);
            if (!metadata[i].empty()) insert.Bind(5, metadata[i]);
            insert.Bind(6,
                        ref.seconds >= 0 ? ref.seconds : CodedSeconds(ref.codes, ref.start_offset));
            if (sqlite3_step(insert.get()) != SQLITE_DONE) Fail("cannot add " + ref.name);
            insert.Reset();
            ids.push_back(id);
            if (after_row) after_row(i);
        }
        Statement high(db_, "UPDATE quorvel_index SET high_id = ?");
        high.Bind(1, id);
        high.Step("index " + path_ + ": cannot add");
        Commit();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return ids;
}

int64_t IndexStore::LoadSince(
    int64_t after, const std::function<void(int64_t, const std::string&, double, CodeSet&&)>& visit,
    const DamagedHandler& damaged) {
    if (!Readable()) return after;
    Statement select(db_, "SELECT id, name, onsets, " + Column("start_offset", 2, "0") +
                              " FROM refs WHERE id > ? ORDER BY id");
    select.Bind(1, after);
    int64_t last = after;
    while (select.Step("index " + path_ + ": cannot read the references")) {
        const int64_t id = select.Int(0);
        const std::string name = select.Text(1);
        last = id;
        CodeSet codes;
        try {
            codes = UnpackOnsets(select.Text(2));
        } catch (const CodeStringError& error) {
            if (damaged) damaged(Damaged(id, name, error.what()));
            continue;
        }
        visit(id, name, select.Real(3), std::move(codes));
    }
    return last;
}

IndexStore::Version IndexStore::CurrentVersion() {
    if (!Readable()) return {};
    Statement select(db_, "SELECT (SELECT coalesce(max(id), 0) FROM refs), " +
                              Column("removals", 3, "0") + " FROM quorvel_index");
    if (!select.Step("index " + path_ + ": cannot read the references")) return {};
    return {select.Int(0), select.Int(1)};
}

std::vector<IndexStore::ReferenceInfo> IndexStore::List() {
    std::vector<ReferenceInfo> refs;
    if (!Readable()) return refs;
    // Files of older formats have no seconds: they are worked out from the onsets.
    const bool stored = format_ >= 3;
    Statement select(db_, "SELECT id, name, " + Column("start_offset", 2, "0") + ", " +
                              Column("metadata", 3, "NULL") + ", " +
                              (stored ? "seconds" : "onsets") + " FROM refs ORDER BY id");
    while (select.Step("index " + path_ + ": cannot read the references")) {
        ReferenceInfo info{select.Int(0), select.Text(1), select.Real(2), select.Text(3), 0};
        if (stored) {
            info.seconds = select.Real(4);
        } else {
            try {
                info.seconds = CodedSeconds(UnpackOnsets(select.Text(4)), info.start_offset);
            } catch (const CodeStringError&) {
            }
        }
        refs.push_back(std::move(info));
    }
    return refs;
}

std::string IndexStore::Metadata(int64_t id) {
    if (!Readable() || format_ < 3) return "";
    Statement select(db_, "SELECT metadata FROM refs WHERE id = ?");
    select.Bind(1, id);
    return select.Step("index " + path_ + ": cannot read the references") ? select.Text(0) : "";
}

// Deletes the references of ids inside a transaction and counts one removal, so that
// readers know to read the index again.
void IndexStore::RemoveIds(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    Statement remove(db_, "DELETE FROM refs WHERE id = ?");
    for (const int64_t id : ids) {
        remove.Bind(1, id);
        remove.Step("index " + path_ + ": cannot remove reference " + std::to_string(id));
        remove.Reset();
    }
    Exec("UPDATE quorvel_index SET removals = removals + 1");
}

bool IndexStore::Remove(int64_t id) {
    Writable();
    Begin();
    try {
        RefuseFollower();
        Statement find(db_, "SELECT 1 FROM refs WHERE id = ?");
        find.Bind(1, id);
        const bool found = find.Step("index " + path_ + ": cannot read the references");
        if (found) RemoveIds({id});
        Commit();
        return found;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<int64_t> IndexStore::RemoveByName(const std::string& name) {
    Writable();
    Begin();
    try {
        RefuseFollower();
        std::vector<int64_t> ids;
        {
            Statement find(db_, "SELECT id FROM refs WHERE name = ? ORDER BY id");
            find.Bind(1, name);
            while (find.Step("index " + path_ + ": cannot read the references")) {
                ids.push_back(find.Int(0));
            }
        }
        RemoveIds(ids);
        Commit();
        return ids;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A file that follows a catalogue has the table quorvel_follow, with one row: the
// catalogue's identity and the last of its changes applied.
bool IndexStore::HasFollowTable() {
    Statement table(db_,
                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'quorvel_follow'");
    return table.Step("index " + path_);
}

// Inside a write transaction: refuses a change of a file whose references are a
// catalogue's, which gives their ids.
void IndexStore::RefuseFollower() {
    if (!HasFollowTable()) return;
    Statement position(db_, "SELECT catalogue FROM quorvel_follow");
    const std::string catalogue = position.Step("index " + path_) ? position.Text(0) : "";
    throw IndexError("index " + path_ + " follows catalogue " + catalogue +
                     ": its references are added and removed there");
}

IndexStore::FollowPosition IndexStore::Followed() {
    FollowPosition position;
    if (!Readable() || !HasFollowTable()) return position;
    Statement select(db_, "SELECT catalogue, last_change, mark FROM quorvel_follow");
    if (select.Step("index " + path_)) position = {select.Text(0), select.Int(1), select.Text(2)};
    return position;
}

bool IndexStore::ApplyFollowed(const std::string& catalogue, int64_t from, int64_t to,
                               const std::string& mark,
                               const std::vector<FollowedChange>& changes) {
    Writable();
    Begin();
    try {
        Exec(
            "CREATE TABLE IF NOT EXISTS quorvel_follow(catalogue TEXT NOT NULL, "
            "last_change INTEGER NOT NULL, mark TEXT NOT NULL)");
        const FollowPosition now = Followed();
        if (!now.catalogue.empty() && now.catalogue != catalogue) {
            throw IndexError("index " + path_ + " follows another catalogue (" + now.catalogue +
                             ", not " + catalogue + ")");
        }
        if (now.last_change != from) {
            Exec("ROLLBACK");
            return false;
        }
        if (now.catalogue.empty()) {
            if (Count() > 0) {
                throw IndexError("index " + path_ +
                                 " holds references of its own: a node that follows a "
                                 "catalogue needs an index file of its own");
            }
            Statement start(db_,
                            "INSERT INTO quorvel_follow(catalogue, last_change, mark) "
                            "VALUES (?, 0, '')");
            start.Bind(1, catalogue);
            start.Step("index " + path_);
        }
        Statement insert(db_,
                         "INSERT INTO refs(id, name, onsets, start_offset, metadata, seconds) "
                         "VALUES (?, ?, ?, ?, ?, ?)");
        Statement remove(db_, "DELETE FROM refs WHERE id = ?");
        int64_t high = 0;
        bool removed = false;
        for (const FollowedChange& change : changes) {
            if (change.remove) {
                remove.Bind(1, change.id);
                remove.Step("index " + path_ + ": cannot remove reference " +
                            std::to_string(change.id));
                removed = removed || sqlite3_changes(db_) > 0;
                remove.Reset();
            } else if (change.present) {
                insert.Bind(1, change.id);
                insert.Bind(2, change.name);
                insert.BindBlob(3, change.packed_onsets);
                insert.Bind(4, change.start_offset);
                if (!change.metadata.empty()) insert.Bind(5, change.metadata);
                insert.Bind(6, change.seconds);
                if (sqlite3_step(insert.get()) != SQLITE_DONE) {
                    Fail("cannot add reference " + std::to_string(change.id) + " (" + change.name +
                         ")");
                }
                insert.Reset();
                high = std::max(high, change.id);
            }
        }
        // Readers build their matcher anew after a removal, as for a removal made here.
        if (removed) Exec("UPDATE quorvel_index SET removals = removals + 1");
        Statement update(db_, "UPDATE quorvel_index SET high_id = max(high_id, ?)");
        update.Bind(1, high);
        update.Step("index " + path_);
        Statement position(db_, "UPDATE quorvel_follow SET last_change = ?, mark = ?");
        position.Bind(1, to);
        position.Bind(2, mark);
        position.Step("index " + path_);
        Commit();
        return true;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

IndexStore::Statistics IndexStore::Stats() {
    Statistics stats;
    if (!Readable()) return stats;
    double seconds = 0;
    if (format_ >= 3) {
        Statement sum(db_, "SELECT count(*), coalesce(sum(seconds), 0) FROM refs");
        sum.Step("index " + path_ + ": cannot read the references");
        stats.references = sum.Int(0);
        seconds = sum.Real(1);
    } else {
        for (const ReferenceInfo& info : List()) {
            ++stats.references;
            seconds += info.seconds;
        }
    }
    Statement pages(db_, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    pages.Step("index " + path_);
    stats.file_bytes = pages.Int(0);
    stats.hours = seconds / 3600;
    stats.bytes_per_second = seconds > 0 ? stats.file_bytes / seconds : 0;
    return stats;
}

IndexStore::CheckReport IndexStore::Check(bool remove) {
    CheckReport report;
    if (!Readable()) return report;
    {
        Statement check(db_, "PRAGMA quick_check");
        while (check.Step("index " + path_ + ": cannot check")) {
            const std::string line = check.Text(0);
            if (line != "ok") report.file_problems.push_back(line);
        }
    }
    LoadSince(
        0, [](int64_t, const std::string&, double, CodeSet&&) {},
        [&](const DamagedReference& damaged) { report.damaged.push_back(damaged); });
    if (remove && !report.damaged.empty()) {
        Writable();
        Begin();
        try {
            std::vector<int64_t> ids;
            for (const DamagedReference& damaged : report.damaged) ids.push_back(damaged.id);
            RemoveIds(ids);
            Commit();
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        report.removed = true;
    }
    return report;
}

void IndexStore::Backup(const std::string& destination, bool overwrite) {
    if (destination.empty()) throw IndexError("backup of index " + path_ + ": no destination");
    if (!Readable()) throw IndexError("backup of index " + path_ + ": it is empty");
    struct stat source, target_info;
    const bool exists = stat(destination.c_str(), &target_info) == 0;
    if (exists && !overwrite) {
        throw IndexError("backup of index " + path_ + ": " + destination + " exists");
    }
    if (exists && stat(path_.c_str(), &source) == 0 && source.st_dev == target_info.st_dev &&
        source.st_ino == target_info.st_ino) {
        throw IndexError("backup of index " + path_ + ": " + destination + " is the index itself");
    }
    // An existing SQLite file is written through SQLite, which takes its locks and keeps
    // its log right for any connection open on it. Anything else is replaced by a new file
    // written beside it first, so that the destination is never a part of a copy.
    const bool direct = exists && FileStart(destination, 16) == std::string("SQLite format 3", 16);
    const std::string target =
        direct ? destination : destination + ".partial-" + std::to_string(getpid());
    if (!direct) std::remove(target.c_str());
    sqlite3* out = nullptr;
    std::string failure;
    if (sqlite3_open_v2(target.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        failure = out ? sqlite3_errmsg(out) : "out of memory";
    } else {
        sqlite3_busy_timeout(out, kBusyMilliseconds);
        sqlite3_backup* backup = sqlite3_backup_init(out, "main", db_, "main");
        if (backup == nullptr) {
            failure = sqlite3_errmsg(out);
        } else {
            // All pages in one step: one read of the index, so one consistent snapshot.
            int code;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMilliseconds);
            while (IsBusy(code = sqlite3_backup_step(backup, -1)) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            sqlite3_backup_finish(backup);
            if (code != SQLITE_DONE) failure = sqlite3_errstr(code);
        }
    }
    sqlite3_close(out);
    if (failure.empty() && !direct && !PlaceFile(target, destination, exists)) {
        failure = std::strerror(errno);
    }
    if (!direct) std::remove(target.c_str());
    if (!failure.empty()) {
        throw IndexError("backup of index " + path_ + " to " + destination + ": " + failure);
    }
}

int64_t IndexStore::Count() {
    if (!Readable()) return 0;
    Statement count(db_, "SELECT count(*) FROM refs");
    count.Step("index " + path_ + ": cannot count the references");
    return count.Int(0);
}

int64_t IndexStore::LastId() { return CurrentVersion().last_id; }

}  // namespace match
