#include "quorvel/http_index.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "match/code_parser.h"

namespace cli {

namespace {

// How often the number of references is compared with the snapshot's, to see removals:
// counting reads the whole table (11 ms for 10,000 references), a look at the largest id
// costs next to nothing and is made at every poll.
constexpr std::chrono::seconds kRecountEvery{5};
// How long a refresh that failed is not tried again while no reference is added.
constexpr std::chrono::seconds kRetryAfter{30};

// Seconds from the start of a reference's codes to its last onset.
double CodedSeconds(const match::CodeSet& codes) {
    uint32_t last = 0;
    for (const auto& band : codes.bands) {
        if (!band.empty()) last = std::max(last, band.back().time);
    }
    return last * match::kSecondsPerUnit;
}

}  // namespace

LiveIndex::LiveIndex(const std::string& path, std::chrono::milliseconds poll,
                     std::function<void(const std::string&)> report)
    : poll_(poll),
      report_(std::move(report)),
      reader_(path, false),
      writer_(path, false),
      metadata_reader_(path, false) {
    auto first = std::make_shared<Snapshot>();
    Load(*first);
    current_ = std::move(first);
    refresher_ = std::thread([this] { Refresher(); });
}

LiveIndex::~LiveIndex() {
    {
        std::lock_guard<std::mutex> lock(round_mutex_);
        stopping_ = true;
    }
    round_wanted_.notify_all();
    refresher_.join();
}

std::shared_ptr<const LiveIndex::Snapshot> LiveIndex::Current() const {
    std::lock_guard<std::mutex> lock(current_mutex_);
    return current_;
}

void LiveIndex::Publish(std::shared_ptr<const Snapshot> next) {
    {
        std::lock_guard<std::mutex> lock(current_mutex_);
        current_.swap(next);
    }
    // The old snapshot goes when the last search on it ends: here, or on a worker.
    next.reset();
    // What the snapshots before freed is handed back to the system, lest every refresh
    // leave its copy of the references behind in the heap.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void LiveIndex::Load(Snapshot& snapshot) {
    // References are handed to the matcher a chunk at a time, as FingerprintIndex does:
    // it times a chunk's onsets on every core, and only one chunk's codes are held.
    constexpr size_t kChunk = 1024;
    std::vector<match::ReferenceCodes> chunk;
    snapshot.last_id = reader_.LoadSince(
        snapshot.last_id,
        [&](int64_t id, const std::string& name, double start_offset, match::CodeSet&& codes) {
            snapshot.seconds += CodedSeconds(codes);
            chunk.push_back({id, name, std::move(codes), start_offset});
            if (chunk.size() == kChunk) {
                snapshot.matcher.AddAll(chunk);
                chunk.clear();
            }
        },
        // A damaged reference is left out and told, as quorvel query tells it.
        [&](const match::DamagedReference& damaged) {
            ++snapshot.damaged;
            report_(damaged.message);
        });
    snapshot.matcher.AddAll(chunk);
    snapshot.matcher.Prepare();
}

void LiveIndex::Refresh(bool recount, bool reload) {
    const std::shared_ptr<const Snapshot> current = Current();
    // The count is read before the largest id: a reference added in between then shows
    // in the id, and is not taken for a count that disagrees.
    const int64_t count = recount ? reader_.Count() : -1;
    const int64_t last_id = reader_.LastId();
    // A refresh that failed (a damaged reference, say) is not made again at every poll:
    // only once more references came, or after a while.
    const auto now = std::chrono::steady_clock::now();
    if (!failure_.empty() && last_id == failed_last_id_ && now - failed_at_ < kRetryAfter) {
        throw match::IndexError(failure_);
    }
    failure_.clear();
    try {
        Update(*current, count, last_id, reload);
    } catch (const std::exception& e) {
        failure_ = e.what();
        failed_last_id_ = last_id;
        failed_at_ = now;
        throw;
    }
}

void LiveIndex::Update(const Snapshot& current, int64_t count, int64_t last_id, bool reload) {
    if (reload) {
        auto next = std::make_shared<Snapshot>();
        Load(*next);
        Publish(std::move(next));
    } else if (last_id > current.last_id) {
        auto next = std::make_shared<Snapshot>(current);
        Load(*next);
        Publish(std::move(next));
    } else if (last_id < current.last_id ||
               (count >= 0 &&
                static_cast<size_t>(count) != current.matcher.Size() + current.damaged)) {
        auto next = std::make_shared<Snapshot>();
        Load(*next);
        Publish(std::move(next));
    }
}

void LiveIndex::Refresher() {
    std::string reported;
    auto last_recount = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(round_mutex_);
    while (!stopping_) {
        round_wanted_.wait_for(lock, poll_, [&] { return stopping_ || wanted_ > done_; });
        if (stopping_) break;
        const uint64_t round = wanted_;
        const bool reload = reload_;
        reload_ = false;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        const bool recount = now - last_recount >= kRecountEvery;
        if (recount) last_recount = now;
        std::string error;
        try {
            Refresh(recount, reload);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty() && error != reported) report_(error);
        reported = error;
        lock.lock();
        // A reload that failed is made again at the next round.
        if (!error.empty() && reload) reload_ = true;
        done_ = round;
        error_ = error;
        round_done_.notify_all();
    }
}

void LiveIndex::Changed(bool removed) {
    {
        std::lock_guard<std::mutex> lock(round_mutex_);
        ++wanted_;
        reload_ = reload_ || removed;
    }
    round_wanted_.notify_one();
}

std::vector<int64_t> LiveIndex::Add(const std::vector<match::IndexStore::NewReference>& refs) {
    std::vector<int64_t> ids;
    {
        std::lock_guard<std::mutex> lock(writer_mutex_);
        ids = writer_.AddBatch(refs);
    }
    if (ids.empty()) return ids;
    std::unique_lock<std::mutex> lock(round_mutex_);
    // A round asked for now starts after the references were stored, so it reads them.
    const uint64_t ticket = ++wanted_;
    round_wanted_.notify_one();
    round_done_.wait(lock, [&] { return stopping_ || done_ >= ticket; });
    if (Current()->last_id >= ids.back()) return ids;
    const std::string why = stopping_ ? "the server is stopping" : error_;
    throw match::IndexError("references " + std::to_string(ids.front()) + " to " +
                            std::to_string(ids.back()) + " were stored but cannot be read: " + why);
}

std::string LiveIndex::Metadata(int64_t id) {
    std::lock_guard<std::mutex> lock(metadata_mutex_);
    return metadata_reader_.Metadata(id);
}

}  // namespace cli
