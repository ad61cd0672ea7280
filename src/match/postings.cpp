/*
 * Builds many lists inside one array in two passes, and scores how rare a hash is. The first pass
 * tallies each key one slot up in start, Start turns the tallies into offsets, and the second pass
 * writes entries from those offsets on. Entries of one key therefore keep the order in which they
 * were offered.
 */
#include "match/postings.h"

#include <algorithm>
#include <cmath>

namespace match {

size_t InvertedLists::MemoryBytes() const {
    return (by_hash.start.size() + by_ratio.start.size()) * sizeof(uint32_t) +
           (by_hash.entries.size() + by_ratio.entries.size()) * sizeof(uint64_t);
}

PostingsBuilder::PostingsBuilder(Postings& lists, uint32_t keys) : lists_(lists) {
    lists_.start.assign(static_cast<size_t>(keys) + 1, 0);
    lists_.entries.clear();
    pending_.reserve(kBatch);
}

void PostingsBuilder::CountPending() {
    std::vector<uint32_t>& start = lists_.start;
    for (const Pending& p : pending_) __builtin_prefetch(&start[p.key + 1], 1);
    for (const Pending& p : pending_) ++start[p.key + 1];
    pending_.clear();
}

void PostingsBuilder::Start() {
    CountPending();
    std::vector<uint32_t>& start = lists_.start;
    // Counts of 2, 0 and 3 stand here as 0, 2, 0, 3 and become 0, 2, 2, 5: key 1 is empty and key
    // 2 owns [2, 5).
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    lists_.entries.assign(start.back(), 0);
    fill_.assign(start.begin(), start.end() - 1);
}

void PostingsBuilder::PlacePending() {
    for (const Pending& p : pending_) __builtin_prefetch(&fill_[p.key], 1);
    uint32_t at[kBatch];
    for (size_t i = 0; i < pending_.size(); ++i) {
        // The slot is claimed at once, so a key that occurs twice in a batch gets two neighbouring
        // slots.
        at[i] = fill_[pending_[i].key]++;
        __builtin_prefetch(&lists_.entries[at[i]], 1);
    }
    for (size_t i = 0; i < pending_.size(); ++i) lists_.entries[at[i]] = pending_[i].entry;
    pending_.clear();
}

float HashRarity(size_t refs, uint32_t postings) {
    const double count = static_cast<double>(refs);
    // A hash without postings scores as one found once; 10 postings among 100 references give log
    // 11 / log 101, about 0.52.
    return static_cast<float>(std::log1p(count / std::max(1u, postings)) / std::log1p(count));
}

}  // namespace match
