// Alignment: where a query lies in a reference, found from their matches (query onsets
// and reference times with an equal hash or tempo-tolerant key). A coarse search over a
// grid of time-scale factors finds the few densest peaks of the shifts the matches
// imply; a fine search around them, on the onset times themselves, finds the scale and
// shift that line up the most query onsets with a reference onset of their band.
#ifndef QUORVEL_MATCH_ALIGNMENT_H
#define QUORVEL_MATCH_ALIGNMENT_H

#include <array>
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

// The figures of one band of an alignment.
struct BandAlignment {
    int onsets = 0;  // query onsets of the band
    int aligned = 0;
    int hashed = 0;
    double expected = 0;
};

struct Alignment {
    int aligned = 0;
    int hashed = 0;
    int bands = 0;
    // Aligned onsets whose predecessor in the band is aligned with the predecessor of
    // their reference onset: pairs of successive onsets found in both recordings, which
    // is what an equal hash says, whatever the time scale.
    int chained = 0;
    double expected = 0;
    double weighted = 0, weighted_expected = 0;  // aligned, expected: weighted onsets
    double hash_evidence = 0;                    // weighted rarity of the hashes of hashed onsets
    std::array<BandAlignment, kBands> band{};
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
// same reference shifted by 4 to 64 units (0.1 to 1.5 s) either way, and by 4 units to
// 20 s, where a passage that recurs in both recordings (a loop shared by two tracks)
// lines up again.
struct Background {
    int aligned = 0;  // most onsets aligned, shifts up to 1.5 s
    double excess =
        0;  // most weighted onsets aligned beyond those expected (at least 0), up to 1.5 s
    double repeat = 0;     // the best score (with the hashes) at shifts up to 20 s, at least 0
    int repeat_shift = 0;  // where (time units), 0 when no shift scores above 0
};

// Shifts (time units) of the contrast and the background, and of the repeat background.
constexpr int kContrastShift = 64;
constexpr int kRepeatShift = 870;

// The query aligned with a reference at one scale and every shift from `shift - reach`
// to `shift + reach` time units, in one pass over the pairs of onsets that are close
// enough to align at some shift: per shift d the figures Align gives at shift + d units.
struct ShiftProfile {
    int reach = 0;
    std::vector<int> aligned;  // index d + reach
    std::vector<double> weighted, weighted_expected, hash_evidence;
    double Score(int d) const {
        const size_t i = static_cast<size_t>(d + reach);
        return weighted[i] - weighted_expected[i] + hash_evidence[i];
    }
};

// Aligns one query with references one after another, reusing its buffers.
class Aligner {
  public:
    Aligner(const TimedQuery& query, double max_scale_deviation);

    // The best placement of the query in ref, from their matches (sorted and rid of
    // repeats here: a query onset and a reference time once, with its rarest hash).
    Placement Place(const BandTimes& ref, std::vector<Match>& matches);
    // Takes the equal hashes of a reference's matches (as Place left them) for the
    // profiles and backgrounds that follow.
    void UseHashes(const std::vector<Match>& matches);
    // The alignments of the query in ref at this scale and every shift within reach
    // units of shift, with the hashes last taken.
    ShiftProfile Profile(const BandTimes& ref, double scale, double shift, int reach) const;
    // The background of the query placed in ref at this scale and shift, from its profile.
    Background Shifted(const BandTimes& ref, double scale, double shift) const;
    // The query aligned with ref at this scale and shift, with the hashes last taken.
    Alignment AlignAt(const BandTimes& ref, double scale, double shift) const;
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
    std::vector<uint16_t> bins_;
    std::vector<double> ref_part_, query_part_;
    std::vector<uint32_t> touched_;
    // The band of every query onset, in onset order, and where each band's onsets begin.
    std::array<size_t, kBands + 1> query_band_start_{};
};

}  // namespace match

#endif
