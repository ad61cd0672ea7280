// Matcher: an in-memory index of reference fingerprints and the search that identifies
// a query against it. Evidence, per query onset: equal hashes (exact interval pairs),
// and a tempo-tolerant key made of the ratios of successive onset intervals of a band.
// Candidates are aligned over a small range of time-scale factors and offsets, and
// scored by how many query onsets land on a reference onset of the same band.
#ifndef QUORVEL_MATCH_MATCHER_H
#define QUORVEL_MATCH_MATCHER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "match/code_parser.h"

namespace match {

// One ranked answer to a query.
struct Candidate {
    int64_t id = 0;
    std::string name;
    // Query onsets aligned with a reference onset of their band, less the number that
    // would align by chance, plus for each aligned onset with an equal hash at the right
    // time the rarity of that hash in the index (1 for a hash no other onset has, less
    // for common ones). The onsets of the first 3 s of the query count half.
    double score = 0;
    // Calibrated probability that this candidate is the right answer.
    double confidence = 0;
    // Seconds of the reference at which the query's excerpt starts (query time
    // MatchOptions::query_start).
    double offset = 0;
    // Time-scale factor: reference time / query time.
    double scale = 1;
    int aligned_onsets = 0;  // query onsets that line up with a reference onset
    int hash_onsets = 0;     // of those, the ones with an equal hash at the right time
    int bands = 0;           // bands with at least 2 aligned onsets
    double expected = 0;     // aligned onsets expected by chance at one alignment
    // Aligned onsets less the most aligned at the same reference shifted by 0.1 to
    // 1.5 s: what stands out from a rhythm that merely resembles the query's.
    int contrast = 0;
    // What a wrong alignment with this reference scores: the best score of those
    // shifted alignments (without hashes), and at least the excess that chance alone
    // reaches at the best of all the alignments searched.
    double background = 0;
    int query_onsets = 0;
};

// Search settings; the defaults are the tuned ones.
struct MatchOptions {
    int top = 5;
    double max_scale_deviation = 0.05;  // scale factors searched: 1 +- this
    int candidates = 16;                // references aligned, of those with the most votes
    // Seconds of the query's own times at which its excerpt starts: the start offset
    // that its codes were made with.
    double query_start = 0;
};

// A candidate counts as identified from this confidence on.
constexpr double kAcceptConfidence = 0.5;

// Confidence of a candidate from its score, its rival's score (the higher of the best
// other candidate's score and its own background), its contrast and the number of
// onsets of the query.
double Confidence(double score, double rival_score, double contrast, int query_onsets);

// The inverted lists of an index (internal: match/postings.h).
struct InvertedLists;

// A reference to add: its codes, made with this start offset (seconds of its recording
// at which the fingerprinted audio starts).
struct ReferenceCodes {
    int64_t id = 0;
    std::string name;
    CodeSet codes;
    double start_seconds = 0;
};

class MatchIndex {
  public:
    // Reads references and builds the lists on up to this many threads (0: one per
    // core, at most 8). The index is the same, bit for bit, whatever the number.
    explicit MatchIndex(unsigned threads = 0);

    // Adds a reference whose codes were made with this start offset (as in
    // ReferenceCodes). Prepare must run before the next Query.
    void Add(int64_t id, const std::string& name, const CodeSet& codes, double start_seconds = 0);
    // Adds references, in order, as Add would one after another.
    void AddAll(const std::vector<ReferenceCodes>& refs);
    size_t Size() const { return refs_.size(); }
    // Builds the inverted lists of the references added so far.
    void Prepare();
    // Ranked candidates, best first, at most options.top. Safe to call from several
    // threads at once between Prepare and the next Add.
    std::vector<Candidate> Query(const CodeSet& query, const MatchOptions& options = {}) const;

    // Bytes of memory held by the lists and the references (an estimate).
    size_t MemoryBytes() const;

  private:
    struct Reference {
        int64_t id;
        std::string name;
        std::vector<uint32_t> times;  // onset times, band by band
        std::array<uint32_t, kBands + 1> band_start;
        std::vector<uint32_t> hashes;      // the onsets' real hashes, in onset order
        std::vector<uint8_t> hash_counts;  // per onset
        uint32_t last_time = 0;            // the latest onset time of any band
    };

    static Reference MakeReference(int64_t id, const std::string& name, const CodeSet& codes,
                                   double start_seconds);

    unsigned threads_;
    std::vector<Reference> refs_;
    // The inverted lists of the first prepared_refs_ references, none before the first
    // Prepare. Never changed once built, only replaced, so copies of the index share them.
    std::shared_ptr<const InvertedLists> lists_;
    size_t prepared_refs_ = 0;
};

}  // namespace match

#endif
