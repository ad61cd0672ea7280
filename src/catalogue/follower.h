// Follower: keeps a search node's own index file in step with a catalogue. It reads the
// catalogue's change log in order from the last change the index has applied, and
// applies each round of changes to the index in one SQLite transaction that also records
// the round's last change (IndexStore::ApplyFollowed): a node stopped at any moment
// applies nothing twice and skips nothing when it starts again. References keep the
// catalogue's ids, so every node answers with the same ids.
//
// It waits for changes with LISTEN (writers notify when they commit) and polls as well,
// every poll interval: notifications are lost while the connection is down, and a hot
// standby sends none. It only reads the catalogue, so it may follow a standby.
//
// Programs that answer queries meanwhile open the index as usual (FingerprintIndex reads
// what the follower has applied before each query); FollowerThread runs a follower beside
// them.
#ifndef QUORVEL_CATALOGUE_FOLLOWER_H
#define QUORVEL_CATALOGUE_FOLLOWER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "match/index_store.h"

namespace catalogue {

// How far a node is behind its catalogue.
struct FollowStatus {
    std::string catalogue;  // the identity of the catalogue followed ("" until known)
    int64_t applied = 0;    // the last change applied to the index
    int64_t head = 0;       // the last change of the catalogue, when last read
    int64_t behind = 0;     // changes of the catalogue not applied, when last read
    // How long the oldest change not applied has been in the catalogue; while the
    // catalogue cannot be read, at least the time since it last was (changes may have
    // come meanwhile). 0 when the node has applied everything.
    double seconds_behind = 0;
    bool connected = false;  // the last read of the catalogue succeeded
    std::string problem;     // what failed last, "" when the last round went well
};

// The status as one JSON object (members catalogue, applied, head, behind,
// seconds_behind, connected and problem when there is one).
std::string StatusJson(const FollowStatus& status);

class Follower {
  public:
    struct Options {
        double poll_seconds = 1;      // longest wait between two reads of the log
        int64_t round_changes = 500;  // changes read and applied per transaction
        // Called after each round applied, with the status and the changes applied.
        std::function<void(const FollowStatus&, int64_t added, int64_t removed)> on_round;
        // Called when the catalogue cannot be read (connection lost, catalogue behind the
        // node); the follower tries again. A problem is told once while it lasts: the same
        // message again only after a round went well.
        std::function<void(const std::string&)> on_problem;
    };

    // Opens (or makes) the index file; connects to the catalogue when it runs. Throws
    // IndexError for an index that cannot be used, or that holds references of its own
    // and follows no catalogue yet.
    Follower(const std::string& target, const std::string& index_path, Options options);
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Applies every change the catalogue holds now; returns the status. Throws
    // CatalogueError (ConnectionLost when the catalogue cannot be reached) and IndexError.
    FollowStatus CatchUp();
    // How far behind the index is, without applying anything.
    FollowStatus Check();

    // Catches up, then waits for a notification or the poll interval and catches up
    // again, until Stop. A catalogue that cannot be reached or read is reported through
    // on_problem and tried again; returns when stopped. Throws what no waiting mends:
    // CatalogueVersionError, an index that cannot be written, that follows another
    // catalogue, or that has applied changes the catalogue no longer has.
    void Run();
    // Makes Run return soon. Safe to call from a signal handler and from other threads.
    void Stop() noexcept;

    // The status as of the last read of the catalogue; safe from other threads.
    FollowStatus Status() const;

  private:
    FollowStatus Round(bool apply, int64_t* added, int64_t* removed);
    void Note(const FollowStatus& status);
    // Notes a failed read in the status; tell passes it on to on_problem.
    void Problem(const std::string& message, bool tell);
    // Waits until a notification, the poll interval, or Stop; false when stopped.
    bool Wait(double seconds, bool on_catalogue);

    std::string target_;
    Options options_;
    match::IndexStore store_;
    std::unique_ptr<Catalogue> catalogue_;
    bool listening_ = false;
    int wake_[2] = {-1, -1};  // a pipe: Stop writes to it
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    FollowStatus status_;
    std::chrono::steady_clock::time_point read_at_;  // when the catalogue was last read
    double next_age_ = 0;  // of the oldest change not applied, at read_at_
};

// A follower running on a thread of its own, for a program that serves queries from the
// index meanwhile. Stops and joins the thread when destroyed. on_failure, if given, is
// called on that thread with what stopped the follower for good (what Run throws).
class FollowerThread {
  public:
    FollowerThread(const std::string& target, const std::string& index_path,
                   Follower::Options options,
                   std::function<void(const std::string&)> on_failure = {});
    ~FollowerThread();
    FollowStatus Status() const { return follower_.Status(); }
    // What stopped the follower for good ("" while it runs).
    std::string Failure() const;

  private:
    Follower follower_;
    mutable std::mutex mutex_;
    std::string failure_;
    std::thread thread_;
};

}  // namespace catalogue

#endif
