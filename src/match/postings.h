// The inverted lists of an index: for every key (a hash, or a tempo-tolerant key of
// match/tempo_keys.h), the reference onsets that have it, and the votes they give a
// query.
#ifndef QUORVEL_MATCH_POSTINGS_H
#define QUORVEL_MATCH_POSTINGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace match {

// Hashes are below this (20 bits).
constexpr uint32_t kHashKeys = 1u << 20;

// An entry of a list: the index of a reference and the time (ticks) of its onset.
inline uint64_t PostingEntry(uint32_t ref, uint32_t time) {
    return (static_cast<uint64_t>(ref) << 32) | time;
}
inline uint32_t EntryReference(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
inline uint32_t EntryTime(uint64_t entry) { return static_cast<uint32_t>(entry); }

// Inverted lists in one array: key k owns entries [start[k], start[k + 1]).
struct Postings {
    std::vector<uint32_t> start;
    std::vector<uint64_t> entries;

    const uint64_t* begin(uint32_t key) const { return entries.data() + start[key]; }
    const uint64_t* end(uint32_t key) const { return entries.data() + start[key + 1]; }
    uint32_t Count(uint32_t key) const { return start[key + 1] - start[key]; }
};

// The lists of an index: by the onsets' hashes and by their tempo-tolerant keys. A
// reference whose onsets are those of one added before it, exactly (a copy of the same
// codes), has no entries of its own: the lists count a recording once, and a query finds
// the copies through the first of them.
struct InvertedLists {
    Postings by_hash;
    Postings by_ratio;
    size_t recordings = 0;  // references but the exact copies
    // Per reference index, the later references that are exact copies of it.
    std::vector<std::vector<uint32_t>> copies;

    size_t MemoryBytes() const;
};

// Fills lists by a counting sort: every entry is offered twice in the same order, once
// to Count and once to Place, with Start in between and Finish at the end. The keys are
// random, so the counts and the entries are touched in batches whose cache lines are
// fetched ahead: memory latency, not arithmetic, bounds this.
class PostingsBuilder {
  public:
    // Makes lists empty, for keys below `keys`.
    PostingsBuilder(Postings& lists, uint32_t keys);

    void Count(uint32_t key) {
        pending_.push_back({key, 0});
        if (pending_.size() == kBatch) CountPending();
    }
    // Places the start of every key's entries, once all are counted.
    void Start();
    void Place(uint32_t key, uint64_t entry) {
        pending_.push_back({key, entry});
        if (pending_.size() == kBatch) PlacePending();
    }
    void Finish() { PlacePending(); }

  private:
    static constexpr size_t kBatch = 64;
    struct Pending {
        uint32_t key;
        uint64_t entry;
    };
    void CountPending();
    void PlacePending();

    Postings& lists_;
    std::vector<uint32_t> fill_;  // per key, where its next entry goes
    std::vector<Pending> pending_;
};

// Rarity of a hash with this many postings in an index of refs references: 1 for a
// hash found once, falling with the logarithm of its frequency.
float HashRarity(size_t refs, uint32_t postings);

// The votes of the references for a query: per reference, the query onsets with at
// least one of their keys in its entries.
struct Votes {
    std::vector<uint32_t> hits;     // per reference index
    std::vector<uint32_t> touched;  // the references with a vote, in the order of their first
};

// The votes from lists of an index of refs references for the query onsets 0 to
// onsets - 1, whose keys keys_of(q) gives as a range (begin() and end()).
template <class KeysOf>
Votes CountVotes(const Postings& lists, size_t refs, uint32_t onsets, const KeysOf& keys_of) {
    Votes votes;
    votes.hits.assign(refs, 0);
    std::vector<uint32_t> last(refs, UINT32_MAX);  // the latest onset that voted
    for (uint32_t q = 0; q < onsets; ++q) {
        for (uint32_t key : keys_of(q)) {
            for (const uint64_t* e = lists.begin(key); e != lists.end(key); ++e) {
                const uint32_t r = EntryReference(*e);
                if (last[r] == q) continue;
                last[r] = q;
                if (votes.hits[r]++ == 0) votes.touched.push_back(r);
            }
        }
    }
    return votes;
}

}  // namespace match

#endif
