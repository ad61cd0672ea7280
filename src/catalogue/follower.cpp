/*
 * Moves a local index forward along a catalogue's change log and reports how far it has come.
 * CatchUp repeats Round until nothing is left to apply, and Run alternates CatchUp with Wait,
 * dropping the connection and backing off when the catalogue fails. The position lives in the
 * index itself and is read again at the start of each round, so a restart or a new connection
 * needs no other state. The mutex guards only the status, its read time and the age noted with it;
 * the index and the connection have no lock, so rounds must stay on one thread while Status and
 * Stop may come from others.
 */
#include "catalogue/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "job/record_json.h"

namespace catalogue {

// Gives the seconds three decimals, so 1.23456 becomes 1.235, and leaves the problem member out
// when the text is empty.
std::string StatusJson(const FollowStatus& status) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", status.seconds_behind);
    std::string json = "{\"catalogue\":\"" + escape(status.catalogue) +
                       "\",\"applied\":" + std::to_string(status.applied) +
                       ",\"head\":" + std::to_string(status.head) +
                       ",\"behind\":" + std::to_string(status.behind) +
                       ",\"seconds_behind\":" + seconds +
                       ",\"connected\":" + (status.connected ? "true" : "false");
    if (!status.problem.empty()) json += ",\"problem\":\"" + escape(status.problem) + "\"";
    return json + "}";
}

Follower::Follower(const std::string& target, const std::string& index_path, Options options)
    : target_(target), options_(std::move(options)), store_(index_path, true) {
    // With a limit of 0 a round would apply nothing and stay behind, and CatchUp would loop until
    // stopped.
    options_.round_changes = std::max<int64_t>(1, options_.round_changes);
    const match::IndexStore::FollowPosition position = store_.Followed();
    // Refused here, before anything runs, as well as when the first change is applied.
    if (position.catalogue.empty() && store_.Count() > 0) {
        throw match::IndexError("index " + store_.Path() +
                                " holds references of its own: a node that follows a catalogue "
                                "needs an index file of its own");
    }
    // Non-blocking at both ends: Stop must not hang on a full pipe, and the loop in Wait that
    // empties it ends when a read finds nothing.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw match::IndexError(std::string("follower: no pipe: ") + std::strerror(errno));
    }
    status_.catalogue = position.catalogue;
    status_.applied = position.last_change;
    // No head is known before the first read, so it starts equal to the applied change and behind
    // stays 0.
    status_.head = position.last_change;
    read_at_ = std::chrono::steady_clock::now();
}

Follower::~Follower() {
    close(wake_[0]);
    close(wake_[1]);
}

void Follower::Stop() noexcept {
    // The flag is set before the byte is written, so a Wait woken by the byte already sees it.
    stopping_.store(true);
    const char byte = 1;
    if (write(wake_[1], &byte, 1) < 0) {
        // The pipe is full: a wake-up is already waiting.
    }
}

FollowStatus Follower::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    FollowStatus status = status_;
    const double since =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - read_at_).count();
    // The age keeps growing between reads: a change 4 seconds old at a read 3 seconds ago gives 7.
    // With nothing known to be behind, only a lost connection makes the time count.
    if (status.behind > 0) {
        status.seconds_behind = next_age_ + since;
    } else {
        status.seconds_behind = status.connected ? 0 : since;
    }
    return status;
}

void Follower::Note(const FollowStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    next_age_ = status.seconds_behind;
    read_at_ = std::chrono::steady_clock::now();
}

void Follower::Problem(const std::string& message, bool tell) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The counts and the read time stay as the last good read left them, so Status goes on
        // ageing from there.
        status_.connected = false;
        status_.problem = message;
    }
    // Called after the lock is released, so the callback may itself ask for Status.
    if (tell && options_.on_problem) options_.on_problem(message);
}

// One read of the log and, with apply, one transaction of the index.
FollowStatus Follower::Round(bool apply, int64_t* added, int64_t* removed) {
    if (!catalogue_) {
        catalogue_.reset(new Catalogue(target_, false));
        // Listening starts before the first read, so that no commit after it goes
        // unnoticed.
        listening_ = catalogue_->Listen();
    }
    const match::IndexStore::FollowPosition position = store_.Followed();
    // A limit of 0 still brings the head, the marks and the age, which is all Check needs.
    const ChangeRound round =
        catalogue_->ChangesAfter(position.last_change, apply ? options_.round_changes : 0);
    FollowStatus status;
    status.catalogue = round.catalogue.empty() ? position.catalogue : round.catalogue;
    status.applied = position.last_change;
    status.head = round.head;
    status.connected = true;
    // Either identity may be empty, for an index that has followed nothing yet or a catalogue
    // without tables; neither counts as a mismatch.
    if (!position.catalogue.empty() && !round.catalogue.empty() &&
        position.catalogue != round.catalogue) {
        throw match::IndexError("index " + store_.Path() + " follows another catalogue (" +
                                position.catalogue + ", not " + round.catalogue + " of " +
                                catalogue_->Shown() + ")");
    }
    // This must come before the mark check. A standby at 118 has no mark for a node's change 120,
    // and the comparison would then end Run for good instead of letting it poll until the standby
    // catches up.
    if (round.head < position.last_change) {
        // A standby that has not yet replayed what this node has applied, or a copy of
        // the catalogue that lost changes: nothing to do until it has them again.
        status.problem = "catalogue " + catalogue_->Shown() + " is at change " +
                         std::to_string(round.head) + ", behind this node (at change " +
                         std::to_string(position.last_change) + ")";
        Note(status);
        return status;
    }
    if (position.last_change > 0 && round.after_mark != position.mark) {
        throw match::IndexError(
            "index " + store_.Path() + " has applied change " +
            std::to_string(position.last_change) + " (" + position.mark + "), which catalogue " +
            catalogue_->Shown() + " holds as another change (" + round.after_mark +
            "): the catalogue lost changes (restored from a copy, or failed over to a standby "
            "that had not received them); make this node's index anew");
    }
    if (apply && !round.changes.empty()) {
        // The expected last change goes along with the new one; on refusal nothing is counted and
        // the applied position stays as read.
        if (!store_.ApplyFollowed(round.catalogue, position.last_change, round.last,
                                  round.last_mark, round.changes)) {
            status.problem = "index " + store_.Path() + " was moved on by another follower";
            Note(status);
            return status;
        }
        for (const auto& change : round.changes) {
            if (change.remove) {
                // An add that is not present counts as neither, so the two totals can be smaller
                // than the number of changes applied.
                ++*removed;
            } else if (change.present) {
                ++*added;
            }
        }
        status.applied = round.last;
    }
    // With head 1200 and rounds of 500 from change 0, behind goes 700, 200, 0.
    status.behind = status.head - status.applied;
    status.seconds_behind = status.behind > 0 ? round.next_age : 0;
    Note(status);
    return status;
}

FollowStatus Follower::CatchUp() {
    for (;;) {
        int64_t added = 0, removed = 0;
        const FollowStatus status = Round(true, &added, &removed);
        if (options_.on_round && (added > 0 || removed > 0 || status.applied != status.head)) {
            options_.on_round(Status(), added, removed);
        }
        // Stop takes effect between rounds, never inside one, and a problem ends the loop so that
        // Run can wait before trying again.
        if (status.behind <= 0 || !status.problem.empty() || stopping_.load()) return Status();
    }
}

FollowStatus Follower::Check() {
    int64_t added = 0, removed = 0;
    Round(false, &added, &removed);
    return Status();
}

bool Follower::Wait(double seconds, bool on_catalogue) {
    if (stopping_.load()) return false;
    const bool socket = on_catalogue && catalogue_ && listening_;
    // Notifications may already have been taken off the socket while a query ran; poll would not
    // report those, so they are asked for first.
    if (socket && catalogue_->Link().Notified()) return true;
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket ? catalogue_->Link().Socket() : -1, POLLIN, 0}};
    const int timeout = static_cast<int>(std::max(0.0, seconds) * 1000);
    const int ready = poll(fds, socket ? 2 : 1, timeout);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        char bytes[16];
        // Emptied so that the next poll does not return at once; the stop request itself is kept
        // in the flag.
        while (read(wake_[0], bytes, sizeof bytes) > 0) {
        }
    }
    // Any event counts, including a hang-up: reading the input then throws, and Run connects anew.
    if (ready > 0 && socket && fds[1].revents != 0) catalogue_->Link().Notified();
    return !stopping_.load();
}

void Follower::Run() {
    double backoff = 0.1;
    // With a poll interval of 1 second the waits run 0.1, 0.2, 0.4, 0.8, 1.6 and then 2 seconds.
    const double longest_backoff = std::max(options_.poll_seconds, 2.0);
    std::string reported;  // the problem of the rounds, told once while it lasts
    std::string lost;      // and that of the connection
    while (!stopping_.load()) {
        try {
            const FollowStatus status = CatchUp();
            lost.clear();
            // The text is compared whole, so a standby that moves from change 118 to 119 while
            // still behind is reported again.
            if (status.problem != reported && !status.problem.empty() && options_.on_problem) {
                options_.on_problem(status.problem);
            }
            reported = status.problem;
            backoff = 0.1;
            if (!Wait(options_.poll_seconds, true)) return;
        } catch (const CatalogueVersionError&) {
            // Must be caught before its base class below, which would retry for ever.
            throw;
        } catch (const CatalogueError& error) {
            // The catalogue is unreachable or refused a read: a new connection, later.
            catalogue_.reset();
            // Listening belonged to the dropped connection; Round asks for it again on the next
            // one.
            listening_ = false;
            reported.clear();
            Problem(error.what(), error.what() != lost);
            lost = error.what();
            // There is no connection to watch here, but the pipe still lets Stop cut the wait
            // short.
            if (!Wait(backoff, false)) return;
            backoff = std::min(backoff * 2, longest_backoff);
        }
    }
}

FollowerThread::FollowerThread(const std::string& target, const std::string& index_path,
                               Follower::Options options,
                               std::function<void(const std::string&)> on_failure)
    : follower_(target, index_path, std::move(options)) {
    thread_ = std::thread([this, on_failure = std::move(on_failure)] {
        try {
            follower_.Run();
        } catch (const std::exception& error) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = error.what();
            }
            // The failure is stored and the lock released first, so the callback may call Failure.
            // It must not destroy this object, whose destructor joins the very thread it runs on.
            if (on_failure) on_failure(error.what());
        }
    });
}

FollowerThread::~FollowerThread() {
    // Without the stop first, the join would wait on a Run that does not end by itself.
    follower_.Stop();
    thread_.join();
}

std::string FollowerThread::Failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

}  // namespace catalogue
