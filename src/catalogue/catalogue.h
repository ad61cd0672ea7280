// Catalogue: the references of a fingerprint index kept in a PostgreSQL database, with an
// ordered log of their changes that search nodes follow (catalogue/follower.h), each into
// an index file of its own.
//
// Tables (made by the first writer, in the schema that the connection's search_path
// names first):
//   quorvel_schema   one row: the schema version and the catalogue's identity (a UUID
//                    made with the tables, which a node's index records)
//   quorvel_counter  one row: the last change and the last reference id given
//   quorvel_refs     the references: id, name, metadata (compact JSON object text or
//                    NULL), start offset, seconds of audio, onsets (PackOnsets)
//   quorvel_changes  the log: change id, kind ('add' or 'remove'), reference id, time
//   quorvel_batches  the token of every batch added, for a writer that lost its
//                    connection while committing to learn whether the batch was stored
//
// Ordering. Every writer first updates (and so locks) the one row of quorvel_counter and
// takes its change and reference ids from it; the lock is held until the transaction
// ends. Writers therefore append to the log one at a time, and PostgreSQL makes a
// transaction's commit visible before it releases its locks, so a change with a larger
// id never becomes visible before one with a smaller id. A rolled-back batch rolls the
// counter back too: the ids have no gaps. A follower that reads "changes with id > the
// last applied" in id order can thus miss nothing, and it checks that the ids it reads
// have no gaps. (A sequence would hand out ids at insert time, not at commit: a
// follower could then see change 8 committed before change 7 and skip 7 for ever.)
#ifndef QUORVEL_CATALOGUE_CATALOGUE_H
#define QUORVEL_CATALOGUE_CATALOGUE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/pg_connection.h"
#include "match/index_store.h"

namespace catalogue {

// The schema version of a catalogue is newer than this code knows.
class CatalogueVersionError : public CatalogueError {
  public:
    using CatalogueError::CatalogueError;
};

// Changes read from the log in one snapshot.
struct ChangeRound {
    std::string catalogue;  // its identity; "" while it has no tables yet
    int64_t head = 0;       // the last change of the catalogue
    // The changes after the one asked for, in order; their ids run on from it.
    std::vector<match::IndexStore::FollowedChange> changes;
    int64_t last = 0;  // the id of the last change read (the one asked for when none)
    // The mark of the change asked for and of the last change read (see ChangeMark);
    // "" for change 0 and for a change the catalogue does not have.
    std::string after_mark, last_mark;
    // Seconds the first change not read has been in the catalogue (0 when there is none).
    double next_age = 0;
};

class Catalogue {
  public:
    // The schema version this code makes, reads and writes; newer ones are refused.
    static constexpr int kSchemaVersion = 1;

    // Connects to the catalogue. With create (a writer), its tables are made when there
    // are none; without, a database without them reads as an empty catalogue. Throws
    // CatalogueVersionError for a newer schema, ConnectionLost when the server cannot be
    // reached, CatalogueError otherwise.
    Catalogue(const std::string& target, bool create);
    ~Catalogue();

    // How long AddBatch goes on trying to reconnect after the connection broke.
    void SetReconnectSeconds(double seconds) { reconnect_seconds_ = seconds; }

    // Adds the references in one transaction, with one change each: all of them are
    // stored or none. Returns their ids in order. Throws MetadataError (before anything
    // is sent) for metadata that is not a JSON object. When the connection breaks, it
    // connects again and learns whether the batch was stored before it tries again, so
    // a batch is never stored twice; it gives up after the reconnect time (ConnectionLost,
    // saying whether the batch may have been stored). after_row, if given, runs inside
    // the transaction after the rows up to that one have been sent.
    std::vector<int64_t> AddBatch(const std::vector<match::IndexStore::NewReference>& refs,
                                  const std::function<void(size_t)>& after_row = {});
    // Removes reference id (one change), giving its name in name if asked; false when
    // there is none.
    bool Remove(int64_t id, std::string* name = nullptr);
    // Removes every reference of this name, in one transaction (a change each); returns
    // their ids.
    std::vector<int64_t> RemoveByName(const std::string& name);

    // Every reference, in id order (without its onsets).
    std::vector<match::IndexStore::ReferenceInfo> List();

    // At most limit changes after change `after`, from one snapshot, with what a follower
    // checks them against. Throws CatalogueError when the log has a gap (it never has,
    // unless written by something else) and CatalogueVersionError for a newer schema.
    ChangeRound ChangesAfter(int64_t after, int64_t limit);

    // Asks for a notification whenever a writer commits (Connection::Notified); false
    // where the server cannot send them (a hot standby), where only polling works.
    bool Listen();

    // The catalogue's identity ("" while it has no tables).
    const std::string& Id() const { return id_; }
    const std::string& Shown() const { return shown_; }
    Connection& Link() { return *conn_; }

  private:
    void Connect();
    bool ReadSchema();
    void MakeTables();
    std::vector<int64_t> InsertBatch(const std::vector<match::IndexStore::NewReference>& refs,
                                     const std::vector<std::string>& metadata,
                                     const std::vector<std::string>& packed,
                                     const std::string& token,
                                     const std::function<void(size_t)>& after_row,
                                     bool* commit_sent);
    std::optional<std::vector<int64_t>> StoredBatch(const std::string& token);
    // The ids and names removed, in id order.
    std::vector<std::pair<int64_t, std::string>> RemoveWhere(const std::string& condition,
                                                             const Param& value);
    void Rollback();

    std::string target_;
    std::string shown_;
    bool create_;
    std::unique_ptr<Connection> conn_;
    std::string id_;
    double reconnect_seconds_ = 60;
};

}  // namespace catalogue

#endif
