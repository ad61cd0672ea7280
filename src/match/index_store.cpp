#include "match/index_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace match {

namespace {

// Format 2 added the start offset of each reference; a format 1 file is brought up to
// date when it is opened.
constexpr int kFormatVersion = 2;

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

// A statement that finalizes itself.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw IndexError(std::string("index: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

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

IndexStore::IndexStore(const std::string& path, bool create) : path_(path) {
    struct stat info;
    const bool exists = stat(path.c_str(), &info) == 0;
    if (!exists && !create) throw IndexError("index " + path + " does not exist");
    const int flags =
        SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw IndexError("cannot open index " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 30000);
    try {
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
        if (create) {
            Exec("BEGIN IMMEDIATE");
            Exec("CREATE TABLE IF NOT EXISTS quorvel_index(format INTEGER NOT NULL)");
            Exec(
                "CREATE TABLE IF NOT EXISTS refs(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                "onsets BLOB NOT NULL, start_offset REAL NOT NULL DEFAULT 0)");
            Exec(("INSERT INTO quorvel_index SELECT " + std::to_string(kFormatVersion) +
                  " WHERE NOT EXISTS (SELECT 1 FROM quorvel_index)")
                     .c_str());
            Exec("COMMIT");
        }
        if (Format() == 1) {
            Exec("BEGIN IMMEDIATE");
            try {
                if (Format() == 1) {
                    Exec("ALTER TABLE refs ADD COLUMN start_offset REAL NOT NULL DEFAULT 0");
                    Exec("UPDATE quorvel_index SET format = 2");
                }
                Exec("COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
        if (Format() != kFormatVersion) {
            throw IndexError("index " + path + " is not a quorvel index of this version");
        }
    } catch (const IndexError& error) {
        sqlite3_close(db_);
        db_ = nullptr;
        const std::string what = error.what();
        if (what.find("no such table") != std::string::npos ||
            what.find("not a database") != std::string::npos) {
            throw IndexError("index " + path + " is not a quorvel index");
        }
        throw;
    }
}

IndexStore::~IndexStore() { sqlite3_close(db_); }

int IndexStore::Format() {
    Statement check(db_, "SELECT format FROM quorvel_index");
    return sqlite3_step(check.get()) == SQLITE_ROW ? sqlite3_column_int(check.get(), 0) : -1;
}

void IndexStore::Fail(const std::string& what) {
    throw IndexError("index " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void IndexStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw IndexError("index " + path_ + ": " + text);
    }
}

std::vector<int64_t> IndexStore::AddBatch(const std::vector<NewReference>& refs,
                                          const std::function<void(size_t)>& after_row) {
    std::vector<int64_t> ids;
    Exec("BEGIN IMMEDIATE");
    try {
        Statement insert(db_, "INSERT INTO refs(name, onsets, start_offset) VALUES (?, ?, ?)");
        for (size_t i = 0; i < refs.size(); ++i) {
            const std::string packed = PackOnsets(refs[i].codes);
            sqlite3_bind_text(insert.get(), 1, refs[i].name.data(),
                              static_cast<int>(refs[i].name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert.get(), 2, packed.data(), static_cast<int>(packed.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_double(insert.get(), 3, refs[i].start_offset);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) Fail("cannot add " + refs[i].name);
            sqlite3_reset(insert.get());
            ids.push_back(sqlite3_last_insert_rowid(db_));
            if (after_row) after_row(i);
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return ids;
}

int64_t IndexStore::LoadSince(
    int64_t after,
    const std::function<void(int64_t, const std::string&, double, CodeSet&&)>& visit) {
    Statement select(db_,
                     "SELECT id, name, onsets, start_offset FROM refs WHERE id > ? ORDER BY id");
    sqlite3_bind_int64(select.get(), 1, after);
    int64_t last = after;
    int status;
    while ((status = sqlite3_step(select.get())) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(select.get(), 0);
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
        const std::string name_text(name ? name : "", sqlite3_column_bytes(select.get(), 1));
        const char* blob = static_cast<const char*>(sqlite3_column_blob(select.get(), 2));
        const std::string packed(blob ? blob : "", sqlite3_column_bytes(select.get(), 2));
        CodeSet codes;
        try {
            codes = UnpackOnsets(packed);
        } catch (const CodeStringError& error) {
            throw IndexError("index " + path_ + ": reference " + std::to_string(id) +
                             " is damaged: " + error.what());
        }
        visit(id, name_text, sqlite3_column_double(select.get(), 3), std::move(codes));
        last = id;
    }
    if (status != SQLITE_DONE) Fail("cannot read the references");
    return last;
}

int64_t IndexStore::Count() {
    Statement count(db_, "SELECT count(*) FROM refs");
    if (sqlite3_step(count.get()) != SQLITE_ROW) Fail("cannot count the references");
    return sqlite3_column_int64(count.get(), 0);
}

int64_t IndexStore::LastId() {
    Statement last(db_, "SELECT coalesce(max(id), 0) FROM refs");
    if (sqlite3_step(last.get()) != SQLITE_ROW) Fail("cannot read the references");
    return sqlite3_column_int64(last.get(), 0);
}

}  // namespace match
