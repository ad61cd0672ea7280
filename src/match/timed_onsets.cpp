#include "match/timed_onsets.h"

#include <algorithm>
#include <cmath>

namespace match {

namespace {

// Seconds at the start of a query whose onsets count half in the score.
constexpr double kWarmUpSeconds = 3.0;

}  // namespace

bool AtBlockStart(uint32_t time, double start_seconds) {
    constexpr double kSampleRate = 11025;
    constexpr double kSamplesPerUnit = kSecondsPerUnit * kSampleRate;
    constexpr double kBlock = 10000;  // samples per whitening block
    constexpr double kAfter = 16;     // samples after a block start still counted
    const double first = time * kSamplesPerUnit - start_seconds * kSampleRate;
    const double phase = first - kBlock * std::floor(first / kBlock);
    return phase > kBlock - kSamplesPerUnit || phase < kAfter;
}

TimedQuery CollectQuery(const CodeSet& codes, double start_seconds) {
    TimedQuery query;
    std::vector<QueryOnset>& onsets = query.onsets;
    ForEachTimedOnset(codes, start_seconds, [&](int band, uint32_t ticks, const Onset* coded) {
        if (coded) {
            onsets.push_back({band, ticks, coded->hash_count, coded->hashes, 1.0});
        } else {
            onsets.push_back({band, ticks, 0, {}, 1.0});
        }
    });
    for (const QueryOnset& onset : onsets) {
        query.first_time = std::min(query.first_time, onset.time);
        query.last_time = std::max(query.last_time, onset.time);
    }
    query.centre = 0.5 * (static_cast<double>(query.first_time) + query.last_time);
    // The onset detector of an excerpt starts without the history that the reference's
    // detector has at that point: in its first seconds it finds about twice as many
    // onsets, only half as many of which the reference has. They count half.
    for (QueryOnset& onset : onsets) {
        if ((onset.time - query.first_time) * kSecondsPerTick < kWarmUpSeconds) onset.weight = 0.5;
    }
    return query;
}

}  // namespace match
