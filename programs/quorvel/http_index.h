// LiveIndex: the index of the query server, searched by many threads at once while it
// takes in the references that the server itself or other processes add.
//
// FingerprintIndex refreshes in place before each query, which a search running on
// another thread at the same time would not survive, and rebuilding the inverted lists
// takes seconds for thousands of references (2.3 s for 10,000). So every search here runs
// on a snapshot: a matcher of the references read so far that no one changes once it is
// published. A refresher thread looks at the index file every poll interval; when
// references were added it copies the current matcher (the copy shares nothing that it
// changes: the lists are rebuilt, not altered), reads the new references into it,
// rebuilds its lists and publishes it. Searches never wait for that; the old snapshot is
// freed when its last search ends. When references went away (fewer than the snapshot
// holds), the next snapshot is read afresh from the whole file.
#ifndef QUORVEL_PROGRAMS_QUORVEL_HTTP_INDEX_H
#define QUORVEL_PROGRAMS_QUORVEL_HTTP_INDEX_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "match/index_store.h"
#include "match/matcher.h"

namespace cli {

class LiveIndex {
  public:
    // The references as of one refresh.
    struct Snapshot {
        match::MatchIndex matcher;
        int64_t last_id = 0;  // the largest id read
        double seconds = 0;   // audio seconds of the references, each up to its last onset
        size_t damaged = 0;   // references of the file left out, their onsets unreadable
    };

    // Opens the index file, which must exist, and reads all its references; throws
    // match::IndexError. report receives the messages of refreshes that fail (each
    // message once, until a refresh succeeds again).
    LiveIndex(const std::string& path, std::chrono::milliseconds poll,
              std::function<void(const std::string&)> report);
    // Stops the refresher (after the refresh it is making, if any).
    ~LiveIndex();
    LiveIndex(const LiveIndex&) = delete;
    LiveIndex& operator=(const LiveIndex&) = delete;

    // The latest snapshot.
    std::shared_ptr<const Snapshot> Current() const;

    // Stores the references in one transaction, then waits for a snapshot that holds them
    // and returns their ids. Throws match::IndexError when they cannot be stored, or,
    // naming their ids, when they were stored but the refresh that would read them
    // failed.
    std::vector<int64_t> Add(const std::vector<match::IndexStore::NewReference>& refs);

    // The metadata of reference id as the file holds it now ("" for none), as quorvel
    // query gives it with a match; throws match::IndexError.
    std::string Metadata(int64_t id);
    // Asks for a refresh now rather than at the next poll, without waiting for it (a
    // follower that applied changes to the file). With removed, references went away: the
    // next snapshot is read afresh from the whole file, as a count would not tell removals
    // from as many adds.
    void Changed(bool removed);

  private:
    void Refresher();
    // Makes and publishes the next snapshot if the file changed (count is -1 when it was
    // not read); throws what the reading throws.
    // With reload, the whole file is read afresh whether or not it looks changed.
    void Refresh(bool recount, bool reload);
    void Update(const Snapshot& current, int64_t count, int64_t last_id, bool reload);
    // Reads the references above snapshot.last_id into it and builds its lists.
    void Load(Snapshot& snapshot);
    void Publish(std::shared_ptr<const Snapshot> next);

    const std::chrono::milliseconds poll_;
    const std::function<void(const std::string&)> report_;
    match::IndexStore reader_;  // used by the refresher alone (and the constructor)
    // The refresh that failed last (the refresher's own).
    std::string failure_;
    int64_t failed_last_id_ = 0;
    std::chrono::steady_clock::time_point failed_at_;
    std::mutex writer_mutex_;
    match::IndexStore writer_;
    // A connection of its own for the metadata of matches, so that a query never waits
    // for an add's transaction.
    std::mutex metadata_mutex_;
    match::IndexStore metadata_reader_;

    mutable std::mutex current_mutex_;
    std::shared_ptr<const Snapshot> current_;

    // Refresh rounds: Add asks for one by raising wanted_ and waits until done_ reaches it.
    std::mutex round_mutex_;
    std::condition_variable round_wanted_, round_done_;
    uint64_t wanted_ = 0, done_ = 0;
    bool reload_ = false;  // the next round reads the whole file (Changed)
    std::string error_;    // of the last round, empty when it succeeded
    bool stopping_ = false;
    std::thread refresher_;
};

}  // namespace cli

#endif
