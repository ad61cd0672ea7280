/*
 * Keeps a fingerprint catalogue in PostgreSQL: the references with their packed onsets, and a log
 * that numbers every addition and removal. A writer first locks the single counter row, takes the
 * next numbers from it and logs its changes in the same transaction, so the numbers follow commit
 * order without gaps. A follower reads the log onward from the last number it holds, in one
 * snapshot, and can be woken by a notification. An addition is retried after a lost connection,
 * using a stored token to avoid adding twice; a removal is not. Where a lost connection is
 * dropped, the next call opens another.
 */
#include "catalogue/catalogue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace catalogue {

namespace {

// The channel on which writers notify followers when they commit.
const char kChannel[] = "quorvel_catalogue";

// The advisory lock that writers making the tables hold, so that two of them starting on
// an empty database make one catalogue. It is taken for the session, before the
// transaction that looks for the tables: a transaction sees the tables committed before
// it started, not always those committed while it waited for a lock.
const char kLockMaking[] = "SELECT pg_advisory_lock(5158305864727019347)";
// Must use the same key as the lock. A session lock outlives COMMIT and ROLLBACK, so it has to be
// released by hand.
const char kUnlockMaking[] = "SELECT pg_advisory_unlock(5158305864727019347)";

// The references sent in one INSERT (6 parameters each, far below PostgreSQL's 65535).
constexpr size_t kRowsPerInsert = 500;

// The text that tells a change (of the table alias) from any other that could have its
// id in a copy of the catalogue that lost it: its kind, its reference and the microsecond
// it was made.
std::string Mark(const std::string& alias) {
    // This builds SQL, not the text itself. For alias "c", a change that added reference 7 at 1.5
    // seconds after the epoch yields 'add 7 1500000' on the server.
    return alias + ".kind || ' ' || " + alias + ".ref || ' ' || (extract(epoch FROM " + alias +
           ".made) * 1000000)::bigint::text";
}

// A random UUID for the token of a batch.
std::string NewToken() {
    std::random_device random;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        // Each 32-bit word fills four bytes, lowest byte first, so four draws fill the sixteen.
        const uint32_t word = random();
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    // The low four bits stay random and the high four become 4: 0xAB turns into 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10 and the other six stay random: 0xFF turns into 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
    // Room for 32 hex digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

// Without create, missing tables are no error: id_ stays empty, and later calls look for the
// tables again.
Catalogue::Catalogue(const std::string& target, bool create)
    : target_(target), shown_(WithoutPassword(target)), create_(create) {
    Connect();
}

Catalogue::~Catalogue() = default;

// A new connection, on which the tables are found (or made, for a writer).
void Catalogue::Connect() {
    // The old session is closed before the new one is opened. If opening fails, conn_ is left
    // empty, which later calls take as the sign to connect again.
    conn_.reset();
    conn_.reset(new Connection(target_));
    // The second ReadSchema loads the version and identity of the tables, whether this writer made
    // them or another one got there first.
    if (!ReadSchema() && create_) {
        MakeTables();
        ReadSchema();
    }
}

// Errors are swallowed because the callers are about to rethrow the one that made them roll back,
// and that one must not be replaced.
void Catalogue::Rollback() {
    try {
        conn_->Run("ROLLBACK", "roll back");
    } catch (const CatalogueError&) {
    }
}

// Reads the schema version and the identity; false when there are no tables.
bool Catalogue::ReadSchema() {
    // to_regclass gives NULL for a missing table where a plain SELECT would fail. That matters in
    // ChangesAfter, which calls this inside a transaction that an error would abort.
    Result exists =
        conn_->Run("SELECT (to_regclass('quorvel_schema') IS NOT NULL)::int", "find its tables");
    if (exists.Int(0, 0) == 0) return false;
    Result schema = conn_->Run("SELECT version, catalogue FROM quorvel_schema", "read its schema");
    if (schema.Rows() != 1) {
        throw CatalogueError("catalogue " + shown_ + ": its table quorvel_schema has " +
                             std::to_string(schema.Rows()) + " rows, not one");
    }
    const int64_t version = schema.Int(0, 0);
    // Only newer schemas are refused; an equal or lower version number passes.
    if (version > kSchemaVersion) {
        throw CatalogueVersionError(
            "catalogue " + shown_ + " has schema version " + std::to_string(version) +
            "; this quorvel knows versions 1 to " + std::to_string(kSchemaVersion));
    }
    // Set only after both checks, so a non-empty id_ tells RemoveWhere and List that usable tables
    // have been found.
    id_ = schema.Bytes(0, 1);
    return true;
}

// The tables of a new catalogue, in one transaction under a lock, so that writers
// starting at once make one catalogue and readers see none or a whole one.
void Catalogue::MakeTables() {
    conn_->Run(kLockMaking, "make its tables");
    conn_->Run("BEGIN", "make its tables");
    try {
        // Looked up again under the lock, since another writer may have made the tables after
        // Connect found none. In that case nothing is created and the empty transaction is
        // committed.
        Result exists = conn_->Run("SELECT (to_regclass('quorvel_schema') IS NOT NULL)::int",
                                   "find its tables");
        if (exists.Int(0, 0) == 0) {
            // The ref column of quorvel_changes is deliberately free of a foreign key: log entries
            // must outlive the references they speak of, or removals could not be logged.
            const char* const statements[] = {
                "CREATE TABLE quorvel_schema(one boolean PRIMARY KEY DEFAULT true CHECK (one), "
                "version integer NOT NULL, catalogue text NOT NULL, "
                "made timestamptz NOT NULL DEFAULT now())",
                "CREATE TABLE quorvel_counter(one boolean PRIMARY KEY DEFAULT true CHECK (one), "
                "last_change bigint NOT NULL, last_ref bigint NOT NULL)",
                "CREATE TABLE quorvel_refs(id bigint PRIMARY KEY, name text NOT NULL, "
                "metadata text, start_offset double precision NOT NULL, "
                "seconds double precision NOT NULL, onsets bytea NOT NULL)",
                // The packed hashes do not compress; they are kept out of line as they are.
                "ALTER TABLE quorvel_refs ALTER COLUMN onsets SET STORAGE EXTERNAL",
                "CREATE INDEX quorvel_refs_name ON quorvel_refs(name)",
                "CREATE TABLE quorvel_changes(id bigint PRIMARY KEY, kind text NOT NULL "
                "CHECK (kind IN ('add', 'remove')), ref bigint NOT NULL, "
                "made timestamptz NOT NULL)",
                "CREATE TABLE quorvel_batches(token uuid PRIMARY KEY, first_ref bigint NOT NULL, "
                "count integer NOT NULL)",
                "INSERT INTO quorvel_counter(last_change, last_ref) VALUES (0, 0)",
            };
            for (const char* sql : statements) conn_->Run(sql, "make its tables");
            // The random UUID becomes the identity that ReadSchema keeps in id_ and ChangesAfter
            // hands to followers.
            conn_->Run(
                "INSERT INTO quorvel_schema(version, catalogue) "
                "VALUES ($1::integer, gen_random_uuid()::text)",
                {Param::Int(kSchemaVersion)}, "make its tables");
        }
        conn_->Run("COMMIT", "make its tables");
    } catch (const ConnectionLost&) {
        throw;  // the lock went with the session
    } catch (...) {
        // The rollback has to come first: PostgreSQL refuses other statements in a failed
        // transaction, the unlock included.
        Rollback();
        conn_->Run(kUnlockMaking, "make its tables");
        throw;
    }
    // Released only after the COMMIT, so the next writer to get the lock begins a transaction that
    // already sees the tables.
    conn_->Run(kUnlockMaking, "make its tables");
}

// Stores all references or none and returns their ids in the order of refs. Only ConnectionLost
// leads to another attempt; any other error leaves at once. The metadata, packed onsets and token
// are prepared once, so each attempt sends the same batch.
std::vector<int64_t> Catalogue::AddBatch(const std::vector<match::IndexStore::NewReference>& refs,
                                         const std::function<void(size_t)>& after_row) {
    if (refs.empty()) return {};
    const std::vector<std::string> metadata = match::CompactMetadata(refs);
    std::vector<std::string> packed;
    packed.reserve(refs.size());
    for (const auto& ref : refs) packed.push_back(match::PackOnsets(ref.codes));
    const std::string token = NewToken();
    // A negative reconnect_seconds_ counts as 0. The deadline is checked only after a failed
    // attempt, so one attempt is made in any case.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(std::max(0.0, reconnect_seconds_));
    bool maybe_stored = false;  // a COMMIT was sent whose outcome is not known
    for (int attempt = 0;; ++attempt) {
        try {
            if (!conn_) Connect();
            // A batch whose COMMIT may have arrived must be looked up before it is sent again, or
            // it could be stored twice. If the lookup loses the connection too, maybe_stored stays
            // true and the next attempt asks again.
            if (maybe_stored) {
                if (auto ids = StoredBatch(token)) return *ids;
                maybe_stored = false;
            }
            bool commit_sent = false;
            try {
                return InsertBatch(refs, metadata, packed, token, after_row, &commit_sent);
            } catch (const ConnectionLost&) {
                // A connection lost before the COMMIT was sent leaves nothing stored, because the
                // server discards the open transaction. After that point only quorvel_batches can
                // tell.
                maybe_stored = maybe_stored || commit_sent;
                throw;
            }
        } catch (const ConnectionLost& lost) {
            conn_.reset();
            if (std::chrono::steady_clock::now() >= deadline) {
                throw ConnectionLost(
                    std::string(lost.what()) + " (a batch of " + std::to_string(refs.size()) +
                    (maybe_stored ? " references may have been stored: its token is " + token +
                                        " in quorvel_batches)"
                                  : " references was not stored)"));
            }
            // The waits are 100, 200, 400 and 800 ms, then 1000 ms each, as 1600 is cut to 1000.
            // Limiting attempt to 4 also keeps the shift from overflowing during a long outage.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(100 << std::min(attempt, 4), 1000)));
        }
    }
}

// Whether the batch of this token was stored, and its ids. The lock on the counter row
// waits for a transaction that still holds it (the batch's own, perhaps, committing on a
// connection that broke) to end first.
std::optional<std::vector<int64_t>> Catalogue::StoredBatch(const std::string& token) {
    conn_->Run("BEGIN", "look up a batch");
    try {
        // SET LOCAL ends with this transaction. If the counter row stays locked longer than this,
        // the next SELECT fails instead of waiting without end.
        conn_->Run("SET LOCAL lock_timeout = '30s'", "look up a batch");
        conn_->Run("SELECT 1 FROM quorvel_counter FOR UPDATE", "look up a batch");
        // Must follow the lock as a statement of its own: at PostgreSQL's default isolation level
        // each statement sees what was committed before it began, so a batch that committed during
        // the wait is found.
        Result batch =
            conn_->Run("SELECT first_ref, count FROM quorvel_batches WHERE token = $1::uuid",
                       {Param::Text(token)}, "look up batch " + token);
        conn_->Run("COMMIT", "look up a batch");
        if (batch.Rows() == 0) return std::nullopt;
        std::vector<int64_t> ids;
        // A batch takes consecutive ids, so the first and the count are enough: first_ref 41 with
        // count 3 gives 41, 42 and 43.
        for (int64_t i = 0; i < batch.Int(0, 1); ++i) ids.push_back(batch.Int(0, 0) + i);
        return ids;
    } catch (const ConnectionLost&) {
        throw;
    } catch (...) {
        Rollback();
        throw;
    }
}

// One attempt at the whole batch in one transaction. metadata and packed must run parallel to
// refs. The numbers come from a counter row and not from a sequence, because a rollback gives them
// back; ChangesAfter treats a missing number as an error.
std::vector<int64_t> Catalogue::InsertBatch(
    const std::vector<match::IndexStore::NewReference>& refs,
    const std::vector<std::string>& metadata, const std::vector<std::string>& packed,
    const std::string& token, const std::function<void(size_t)>& after_row, bool* commit_sent) {
    const int64_t count = static_cast<int64_t>(refs.size());
    conn_->Run("BEGIN", "add references");
    try {
        // The row lock that puts writers in line; held until the commit.
        Result counter = conn_->Run(
            "UPDATE quorvel_counter SET last_change = last_change + $1::bigint, "
            "last_ref = last_ref + $1::bigint RETURNING last_change, last_ref",
            {Param::Int(count)}, "add references");
        // RETURNING gives the values after the addition. With last_change at 10 and three
        // references it returns 13, so the first change is 13 - 3 + 1 = 11.
        const int64_t first_change = counter.Int(0, 0) - count + 1;
        const int64_t first_ref = counter.Int(0, 1) - count + 1;
        // 1200 references go out as 500, 500 and 200, all inside the same transaction.
        for (size_t start = 0; start < refs.size(); start += kRowsPerInsert) {
            const size_t end = std::min(refs.size(), start + kRowsPerInsert);
            std::string sql =
                "INSERT INTO quorvel_refs(id, name, metadata, start_offset, seconds, onsets) "
                "VALUES ";
            std::vector<Param> params;
            for (size_t i = start; i < end; ++i) {
                // Parameters already queued for this statement, which gives the row its
                // placeholder numbers: the first row uses $1 to $6, the second $7 to $12. The
                // pushes below must keep the order of the column list.
                const size_t p = params.size();
                sql += (i > start ? ",($" : "($") + std::to_string(p + 1) + "::bigint,$" +
                       std::to_string(p + 2) + ",$" + std::to_string(p + 3) + ",$" +
                       std::to_string(p + 4) + "::float8,$" + std::to_string(p + 5) + "::float8,$" +
                       std::to_string(p + 6) + "::bytea)";
                const auto& ref = refs[i];
                params.push_back(Param::Int(first_ref + static_cast<int64_t>(i)));
                params.push_back(Param::Text(ref.name));
                // Empty metadata is stored as NULL; List and ChangesAfter turn it back into an
                // empty string with coalesce.
                params.push_back(metadata[i].empty() ? Param::Null() : Param::Text(metadata[i]));
                params.push_back(Param::Real(ref.start_offset));
                // A negative length stands for one not given, and is worked out from the codes
                // instead.
                params.push_back(Param::Real(
                    ref.seconds >= 0 ? ref.seconds
                                     : match::CodedSeconds(ref.codes, ref.start_offset)));
                params.push_back(Param::Bytes(packed[i]));
            }
            conn_->Run(sql, params, "add " + refs[start].name);
            // Called once the rows are inserted but before the commit, so rows reported here can
            // still be rolled back, and a retried batch reports the same indexes again.
            if (after_row) {
                for (size_t i = start; i < end; ++i) after_row(i);
            }
        }
        // Pairs the two number ranges: first_change 11, first_ref 8 and count 3 log changes 11, 12
        // and 13 for references 8, 9 and 10. clock_timestamp() is the time of this moment, while
        // now() would be the start of the transaction, before any wait for the counter row.
        conn_->Run(
            "INSERT INTO quorvel_changes(id, kind, ref, made) SELECT $1::bigint + g, 'add', "
            "$2::bigint + g, clock_timestamp() FROM generate_series(0, $3::bigint - 1) AS g",
            {Param::Int(first_change), Param::Int(first_ref), Param::Int(count)},
            "log the references added");
        // Written in the same transaction as the references, so the token is found exactly when
        // they were stored.
        conn_->Run(
            "INSERT INTO quorvel_batches(token, first_ref, count) "
            "VALUES ($1::uuid, $2::bigint, $3::integer)",
            {Param::Text(token), Param::Int(first_ref), Param::Int(count)}, "log the batch");
        // PostgreSQL delivers the notification only when the transaction commits, so a follower it
        // wakes can already see the changes.
        conn_->Run("SELECT pg_notify($1, '')", {Param::Text(kChannel)}, "notify followers");
        *commit_sent = true;
        // commit_sent is raised before this call because a connection lost during it leaves the
        // outcome unknown.
        conn_->Run("COMMIT", "commit the references added");
        std::vector<int64_t> ids;
        for (int64_t i = 0; i < count; ++i) ids.push_back(first_ref + i);
        return ids;
    } catch (const ConnectionLost&) {
        throw;
    } catch (...) {
        Rollback();
        throw;
    }
}

// Deletes the matching references and returns their ids and names in id order. condition goes into
// the SQL as it stands and refers to value as $1, so it must be fixed text, as both callers pass;
// anything variable belongs in value.
std::vector<std::pair<int64_t, std::string>> Catalogue::RemoveWhere(const std::string& condition,
                                                                    const Param& value) {
    if (!conn_) Connect();
    if (id_.empty() && !ReadSchema()) return {};
    conn_->Run("BEGIN", "remove references");
    try {
        // Locks the row that additions update, so last_change cannot move before the commit. The
        // counter itself is raised later, because the number of rows removed is not known yet.
        Result counter =
            conn_->Run("SELECT last_change FROM quorvel_counter FOR UPDATE", "remove references");
        // (The statements of a WITH all run, whether the query reads them or not.)
        Result gone =
            conn_->Run("WITH gone AS (DELETE FROM quorvel_refs WHERE " + condition +
                           " RETURNING id, name), logged AS (INSERT INTO quorvel_changes(id, "
                           "kind, ref, made) SELECT $2::bigint + row_number() OVER (ORDER BY id), "
                           "'remove', id, clock_timestamp() FROM gone) "
                           "SELECT id, name FROM gone ORDER BY id",
                       {value, Param::Int(counter.Int(0, 0))}, "remove references");
        std::vector<std::pair<int64_t, std::string>> ids;
        for (int row = 0; row < gone.Rows(); ++row) {
            ids.emplace_back(gone.Int(row, 0), gone.Bytes(row, 1));
        }
        // When nothing matched, the counter stays put and no follower is woken; the COMMIT then
        // just releases the row lock.
        if (!ids.empty()) {
            conn_->Run("UPDATE quorvel_counter SET last_change = last_change + $1::bigint",
                       {Param::Int(static_cast<int64_t>(ids.size()))}, "remove references");
            conn_->Run("SELECT pg_notify($1, '')", {Param::Text(kChannel)}, "notify followers");
        }
        conn_->Run("COMMIT", "commit the removal");
        return ids;
    } catch (const ConnectionLost&) {
        conn_.reset();
        throw;
    } catch (...) {
        Rollback();
        throw;
    }
}

bool Catalogue::Remove(int64_t id, std::string* name) {
    // id is the primary key, so at most one row comes back. name is left untouched when there is
    // none.
    const auto gone = RemoveWhere("id = $1::bigint", Param::Int(id));
    if (gone.empty()) return false;
    if (name != nullptr) *name = gone[0].second;
    return true;
}

std::vector<int64_t> Catalogue::RemoveByName(const std::string& name) {
    std::vector<int64_t> ids;
    // Names need not be unique: every reference with this name is removed, and an unknown name
    // gives an empty list.
    for (const auto& gone : RemoveWhere("name = $1", Param::Text(name))) ids.push_back(gone.first);
    return ids;
}

std::vector<match::IndexStore::ReferenceInfo> Catalogue::List() {
    if (!conn_) Connect();
    std::vector<match::IndexStore::ReferenceInfo> refs;
    // A catalogue whose tables do not exist yet lists as empty.
    if (id_.empty() && !ReadSchema()) return refs;
    Result rows = conn_->Run(
        "SELECT id, name, start_offset, coalesce(metadata, ''), seconds FROM quorvel_refs "
        "ORDER BY id",
        "list the references");
    for (int row = 0; row < rows.Rows(); ++row) {
        refs.push_back({rows.Int(row, 0), rows.Bytes(row, 1), rows.Real(row, 2), rows.Bytes(row, 3),
                        rows.Real(row, 4)});
    }
    return refs;
}

// Reads up to limit changes that follow number after. With limit 0 or less it fetches none, but
// still reports the identity, the head and the mark of after.
ChangeRound Catalogue::ChangesAfter(int64_t after, int64_t limit) {
    if (!conn_) Connect();
    ChangeRound round;
    round.last = after;
    // All queries below share one snapshot, so the head, the marks and the rows agree even while
    // writers commit.
    conn_->Run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "read its changes");
    try {
        // Read afresh in this snapshot, so the identity returned belongs to the same catalogue as
        // the changes. Without tables the round holds only last, equal to after.
        if (!ReadSchema()) {
            conn_->Run("COMMIT", "read its changes");
            return round;
        }
        round.catalogue = id_;
        Result head = conn_->Run("SELECT last_change FROM quorvel_counter", "read its changes");
        round.head = head.Int(0, 0);
        if (after > 0) {
            Result mark = conn_->Run(
                "SELECT " + Mark("c") + " FROM quorvel_changes c WHERE c.id = $1::bigint",
                {Param::Int(after)}, "read its changes");
            if (mark.Rows() == 1) round.after_mark = mark.Bytes(0, 0);
        }
        if (limit > 0) {
            // The join is a LEFT one so that an addition whose reference was removed since still
            // yields its row. If reference 7 was added and later removed, its addition arrives
            // with present false, followed by the removal when the limit allows.
            Result rows = conn_->Run(
                "SELECT c.id, (c.kind = 'remove')::int, c.ref, (r.id IS NOT NULL)::int, r.name, "
                "coalesce(r.metadata, ''), r.start_offset, r.seconds, r.onsets, " +
                    Mark("c") +
                    " FROM quorvel_changes c LEFT JOIN quorvel_refs r ON c.kind = 'add' AND "
                    "r.id = c.ref WHERE c.id > $1::bigint ORDER BY c.id LIMIT $2::bigint",
                {Param::Int(after), Param::Int(limit)}, "read its changes");
            for (int row = 0; row < rows.Rows(); ++row) {
                const int64_t id = rows.Int(row, 0);
                // Numbers must follow one another: after change 10 the next row has to be 11, and
                // a 13 there means that entries are missing. Going on would make the follower skip
                // them silently.
                if (id != round.last + 1) {
                    throw CatalogueError("catalogue " + shown_ +
                                         ": its change log has a gap after change " +
                                         std::to_string(round.last));
                }
                round.last = id;
                match::IndexStore::FollowedChange change;
                change.id = rows.Int(row, 2);
                change.remove = rows.Int(row, 1) != 0;
                change.present = !change.remove && rows.Int(row, 3) != 0;
                if (change.present) {
                    change.name = rows.Bytes(row, 4);
                    change.metadata = rows.Bytes(row, 5);
                    change.start_offset = rows.Real(row, 6);
                    change.seconds = rows.Real(row, 7);
                    change.packed_onsets = rows.Bytes(row, 8);
                }
                // Overwritten by each row, so it ends as the mark of round.last.
                round.last_mark = rows.Bytes(row, 9);
                round.changes.push_back(std::move(change));
            }
            // Fewer rows than asked for means the log is exhausted and must have reached the head.
            // With after 10, limit 100 and head 15, rows ending at 13 raise this error; the check
            // in the loop cannot see a missing tail.
            if (rows.Rows() < limit && round.last < round.head) {
                throw CatalogueError("catalogue " + shown_ +
                                     ": its change log has a gap after change " +
                                     std::to_string(round.last) + " (its last change is " +
                                     std::to_string(round.head) + ")");
            }
        }
        // No change was read, so the last one is still after itself and its mark is reused.
        if (round.last == after) round.last_mark = round.after_mark;
        // Looks at the first change that this round left out, as happens when limit cut it short,
        // and measures in seconds how long ago it was made.
        Result next = conn_->Run(
            "SELECT extract(epoch FROM clock_timestamp() - made)::float8 FROM quorvel_changes "
            "WHERE id = $1::bigint",
            {Param::Int(round.last + 1)}, "read its changes");
        // Clamped at 0 because the server's clock may have been set back since the change was
        // logged.
        if (next.Rows() == 1) round.next_age = std::max(0.0, next.Real(0, 0));
        conn_->Run("COMMIT", "read its changes");
        return round;
    } catch (const ConnectionLost&) {
        conn_.reset();
        throw;
    } catch (...) {
        Rollback();
        throw;
    }
}

// The registration belongs to the session, so it must be repeated after conn_ has been replaced.
// The result is false when the server refuses it, and the caller then gets no notifications.
bool Catalogue::Listen() {
    if (!conn_) Connect();
    try {
        // LISTEN takes an identifier and no parameters, so the channel name is joined into the
        // statement.
        conn_->Run(std::string("LISTEN ") + kChannel, "listen for changes");
        return true;
    } catch (const ConnectionLost&) {
        conn_.reset();
        throw;
    } catch (const CatalogueError&) {
        return false;  // a hot standby cannot LISTEN
    }
}

}  // namespace catalogue
