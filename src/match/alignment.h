// Alignment: where a query lies in a reference, found from their matches (query onsets
// and reference times with an equal hash or tempo-tolerant key). A coarse search over a
// grid of time-scale factors finds the few densest peaks of the shifts the matches
// imply; a fine search around them, on the onset times themselves, finds the scale and
// shift that line up the most query onsets with a reference onset of their band.
#ifndef QUORVEL_MATCH_ALIGNMENT_H
#define QUORVEL_MATCH_ALIGNMENT_H

#include <cstdint>
#include <vector>

#include "match/timed_onsets.h"

namespace match {

// Largest distance (ticks) between a predicted and a reference onset time that still
// counts as aligned.
constexpr double kTolerance = 0.75 * kTicksPerUnit;

// A query onset and a reference time at which it has an equal hash or key.
struct Match {
    uint32_t query_onset;
    uint32_t ref_time;
    bool hash;
    float rarity;  // of the hash (0 for a tempo-tolerant key)
};

// A reference time at which a query onset has an equal hash, and how rare the hash is.
struct HashTime {
    uint32_t time;
    float rarity;
};

struct Alignment {
    int aligned = 0;
    int hashed = 0;
    int bands = 0;
    double expected = 0;
    double weighted = 0, weighted_expected = 0;  // aligned, expected: weighted onsets
    double hash_evidence = 0;                    // weighted rarity of the hashes of hashed onsets
};

// How well the query lines up with ref when query time t falls at reference time
// scale * (t - centre) + shift. hash_times[q] lists the reference times at which
// query onset q has an equal hash.
Alignment Align(const BandTimes& ref, const std::vector<QueryOnset>& query,
                const std::vector<std::vector<HashTime>>& hash_times, double scale, double shift,
                double centre);

// The alignment found for a reference, and its place.
struct Placement {
    Alignment alignment;
    double scale = 1, shift = 0;
};

// What a wrong alignment with a reference reaches: the best of the alignments of the
// same reference shifted by 4 to 64 units (0.1 to 1.5 s) either way.
struct Background {
    int aligned = 0;    // most onsets aligned
    double excess = 0;  // most weighted onsets aligned beyond those expected (at least 0)
};

// Aligns one query with references one after another, reusing its buffers.
class Aligner {
  public:
    Aligner(const TimedQuery& query, double max_scale_deviation);

    // The best placement of the query in ref, from their matches (sorted and rid of
    // repeats here: a query onset and a reference time once, with its rarest hash).
    Placement Place(const BandTimes& ref, std::vector<Match>& matches);
    // The background of the query placed in ref at this scale and shift, without hashes.
    Background Shifted(const BandTimes& ref, double scale, double shift) const;
    // How far beyond its mean chance alone takes the aligned onsets (with this mean at
    // one alignment) at the best of every alignment searched in a reference whose last
    // onset lies at last_time.
    double ChanceExcess(double expected, uint32_t last_time) const;

  private:
    struct Peak;
    class PeakSet;
    struct Refined;
    // The coarse search: the densest peaks of the shifts that the matches imply.
    void CoarseSearch(const std::vector<Match>& matches, PeakSet& peaks);
    // The fine search around a peak.
    Refined Refine(const BandTimes& ref, const Peak& peak) const;

    const TimedQuery& query_;
    double deviation_;
    int coarse_steps_;  // scale factors 1 + k * kCoarseStep, |k| up to this
    std::vector<std::vector<HashTime>> hash_times_;
    std::vector<std::vector<HashTime>> no_hashes_;
    std::vector<uint16_t> bins_;
    std::vector<double> ref_part_, query_part_;
    std::vector<uint32_t> touched_;
};

}  // namespace match

#endif
