// Matcher: an in-memory index of reference fingerprints and the search that identifies
// a query against it. Evidence, per query onset: equal hashes (exact interval pairs),
// and a tempo-tolerant key made of the ratios of successive onset intervals of a band.
// Candidates are aligned over a small range of time-scale factors and offsets, and
// scored by how many query onsets land on a reference onset of the same band.
// References that hold the same recording are one candidate; the confidence of each
// weighs it against the best other recording and against its own repeats.
#ifndef QUORVEL_MATCH_MATCHER_H
#define QUORVEL_MATCH_MATCHER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "match/code_parser.h"

namespace match {

// The figures of one band of a candidate's alignment.
struct BandEvidence {
    int onsets = 0;       // query onsets of the band
    int aligned = 0;      // of those, aligned with an onset of the band of the reference
    int hashed = 0;       // of those, with an equal hash at that time
    double expected = 0;  // onsets of the band expected to align by chance
};

// A reference that holds the same recording as another one: the same audio, coded
// anew perhaps, or an excerpt of it (match/same_recording.h).
struct SameRecordingReference {
    int64_t id = 0;
    std::string name;
    double score = 0;   // its own score for the query (0 for the duplicate check)
    double offset = 0;  // seconds of this reference at which the query starts
    double scale = 1;
    // Share of the onsets of the stretch compared that it has at the same place with an
    // equal hash.
    double shared = 0;
};

// What the confidence of a candidate was worked out against: the best candidate that
// is not the same recording, or the candidate's own background when that is higher.
struct Rival {
    enum class Kind { kNone, kCandidate, kBackground };
    Kind kind = Kind::kNone;
    double score = 0;
    // For a candidate rival: its reference and its figures.
    int64_t id = 0;
    std::string name;
    int aligned_onsets = 0;
    int hash_onsets = 0;
    std::array<BandEvidence, kBands> bands{};
};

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
    // Aligned onsets whose predecessor in their band is aligned with the predecessor of
    // their reference onset: successive onsets found in both recordings.
    int chained = 0;
    // The best score of the same reference with the query shifted by 0.1 to 20 s (at
    // least 0): how well the passage lines up again where it recurs. Two tracks that
    // share a loop line up about as well wherever the loop plays; a recording with
    // itself stands out from its own repeats by what else plays along.
    double repeat_background = 0;
    // The chained onsets of that best repeat: a loop that recurs sample for sample
    // chains and hashes as a copy of the recording would.
    int repeat_chained = 0;
    std::array<BandEvidence, kBands> band_evidence{};
    // The other references that hold the same recording, best first; the candidate is
    // the best of them, and its confidence is that of the recording.
    std::vector<SameRecordingReference> same_recording;
    Rival rival;
};

// Search settings; the defaults are the tuned ones.
struct MatchOptions {
    int top = 5;
    double max_scale_deviation = 0.05;  // scale factors searched: 1 +- this
    int candidates = 16;                // references aligned, of those with the most votes
    // Seconds of the query's own times at which its excerpt starts: the start offset
    // that its codes were made with.
    double query_start = 0;
    // References that hold the same recording make one candidate (the best of them,
    // with the others in Candidate::same_recording) rather than rivals of each other.
    bool group_same_recordings = true;
};

// A candidate counts as identified from this confidence on.
constexpr double kAcceptConfidence = 0.5;

// Confidence of a candidate from its figures (score, query_onsets, aligned_onsets,
// chained, repeat_background, repeat_chained) and its rival's score
// (match/confidence.h).
double Confidence(const Candidate& candidate);
// Confidence of a candidate of which only these are known: its score, its rival's score
// and the query's onsets, the rest of its evidence being absent (no onset chained,
// nothing that repeats). The contrast is no longer part of the model and is not read.
double Confidence(double score, double rival_score, double contrast, int query_onsets);

// The inverted lists of an index (internal: match/postings.h).
struct InvertedLists;
// A reference's onsets as the same-recording comparison reads them (internal:
// match/same_recording.h).
struct RecordingOnsets;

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
    // The references (as of the last Prepare) that hold the same recording as codes,
    // made with this start offset: the same audio, or an excerpt of it, or of which it
    // is an excerpt, at scale 1, sharing each third of where they overlap (not a
    // recording that only holds a part of the other: an intro, a sample). Best first;
    // offset: seconds of the reference at which the codes' audio starts. About as cheap
    // as a query of codes.
    std::vector<SameRecordingReference> SameRecordings(const CodeSet& codes,
                                                       double start_seconds = 0) const;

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
    static RecordingOnsets OnsetsOf(const Reference& ref);
    static uint64_t ContentHash(const Reference& ref);
    static bool SameOnsets(const Reference& a, const Reference& b);

    unsigned threads_;
    std::vector<Reference> refs_;
    // The inverted lists of the first prepared_refs_ references, none before the first
    // Prepare. Never changed once built, only replaced, so copies of the index share them.
    std::shared_ptr<const InvertedLists> lists_;
    size_t prepared_refs_ = 0;
};

}  // namespace match

#endif
