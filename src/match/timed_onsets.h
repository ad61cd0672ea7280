// The onsets of a code set as the matcher reads them: timed to the tick from their
// hashes (match/onset_timing.h), less those that mark the whitening block grid rather
// than the music. A reference keeps their times band by band (BandTimes); a query keeps
// each onset with its hashes and its weight in the score (TimedQuery).
#ifndef QUORVEL_MATCH_TIMED_ONSETS_H
#define QUORVEL_MATCH_TIMED_ONSETS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "match/code_parser.h"
#include "match/onset_timing.h"

namespace match {

// Onset times are kept in ticks (match/onset_timing.h), 8 to a time unit.
constexpr double kSecondsPerTick = kSecondsPerUnit / kTicksPerUnit;

// The whitening filter is re-estimated every 10000 samples, and the step it makes at a
// block start often reads as an onset, in the upper bands more often than not. Those
// onsets mark the block grid of the audio as it was fingerprinted, not the music: an
// excerpt's grid starts with the excerpt and the reference's with the reference, so they
// do not reappear in the other recording, while both grids are steady enough to line up
// with each other at some wrong offset. An onset at time unit T lies in samples
// [T * 253.575 - start * 11025, + 253.575) of the audio fingerprinted (start: its start
// offset in seconds); true when that span holds a block start or ends just after one.
bool AtBlockStart(uint32_t time, double start_seconds);

// Calls visit(band, ticks, onset) for every onset of codes, band by band in time order,
// but those at a block start: onset points at its codes, or is null for the last two
// onsets of a band, which have none of their own (match/onset_timing.h).
template <class Visit>
void ForEachTimedOnset(const CodeSet& codes, double start_seconds, const Visit& visit) {
    const auto timing = TimeOnsets(codes);
    for (int b = 0; b < kBands; ++b) {
        const std::vector<Onset>& band = codes.bands[b];
        for (size_t e = 0; e < timing[b].ticks.size(); ++e) {
            const Onset* coded = e < band.size() ? &band[e] : nullptr;
            if (AtBlockStart(coded ? coded->time : timing[b].ends[e - band.size()], start_seconds))
                continue;
            visit(b, timing[b].ticks[e], coded);
        }
    }
}

// A recording's onset times (ticks), band by band: band b's, in time order, are
// times[start[b]] to times[start[b + 1] - 1]. Points into the recording's own arrays.
struct BandTimes {
    const uint32_t* times;
    const std::array<uint32_t, kBands + 1>* start;

    const uint32_t* Band(int b) const { return times + (*start)[b]; }
    size_t Count(int b) const { return (*start)[b + 1] - (*start)[b]; }
    size_t Total() const { return (*start)[kBands]; }
};

struct QueryOnset {
    int band;
    uint32_t time;
    int hash_count;
    std::array<uint32_t, kCodesPerOnset> hashes;
    double weight;  // in the score
};

// A query's timed onsets, band by band in time order, and the span of their times. An
// alignment puts query time t at reference time scale * (t - centre) + shift.
struct TimedQuery {
    std::vector<QueryOnset> onsets;
    uint32_t first_time = std::numeric_limits<uint32_t>::max();
    uint32_t last_time = 0;
    double centre = 0;  // the middle of the span
};

// The onsets of a query whose codes were made with this start offset (seconds). Those
// of its first 3 s weigh half.
TimedQuery CollectQuery(const CodeSet& codes, double start_seconds);

}  // namespace match

#endif
