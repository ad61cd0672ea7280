/*
 * Turns the onset times of each band into packed integer keys by which a query can find a
 * reference played at another tempo. Both sides measure the same triples of intervals and bin
 * their logarithms with the same constants, so a change to a step, origin or bin count must reach
 * both or their keys stop meeting. A reference gets one exact key per onset and triple, while a
 * query lists the neighbouring bins too, so the tolerance lies wholly on the query side.
 */
#include "match/tempo_keys.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace match {

namespace {

constexpr double kRatioStep = 0.1;
constexpr int kRatioBins = 64;
constexpr double kIntervalStep = 0.1;
// Log of the shortest interval binned apart (12 units, in ticks).
const double kIntervalOrigin = 2.5 + std::log(static_cast<double>(kTicksPerUnit));
constexpr int kIntervalBins = 64;
// The choices of three of the next four onsets.
constexpr int kTriples[kRatioKeysPerOnset][3] = {{1, 2, 3}, {1, 2, 4}, {1, 3, 4}, {2, 3, 4}};

// Values outside the range share the end bins. Clamping before the cast keeps the conversion to
// int defined and the result within its key field.
int ClampBin(double value, int bins) {
    const double bin = std::floor(value);
    if (bin < 0) return 0;
    if (bin >= bins) return bins - 1;
    return static_cast<int>(bin);
}

// Equal intervals have log ratio 0 and land in the middle bin, 32; a doubling gives 0.693 / 0.1 +
// 32 = 38.9, so bin 38.
int RatioBin(double log_ratio) {
    return ClampBin(log_ratio / kRatioStep + kRatioBins / 2, kRatioBins);
}

int IntervalBin(double log_interval) {
    return ClampBin((log_interval - kIntervalOrigin) / kIntervalStep, kIntervalBins);
}

// Nothing is masked, so each bin must already be below 64. Band 1 with bins 38, 32 and 5 gives
// 262144 + 155648 + 2048 + 5 = 419845.
uint32_t RatioKey(int band, int r1, int r2, int interval) {
    return (static_cast<uint32_t>(band) << 18) | (static_cast<uint32_t>(r1) << 12) |
           (static_cast<uint32_t>(r2) << 6) | static_cast<uint32_t>(interval);
}

// The three intervals of triple t after onset e of times, or false if the onsets do
// not exist.
bool Intervals(const uint32_t* times, size_t count, size_t e, int t, double interval[3]) {
    // The last offset of a triple is its largest, so this one check covers all three.
    if (e + kTriples[t][2] >= count) return false;
    double previous = times[e];
    for (int k = 0; k < 3; ++k) {
        const double next = times[e + kTriples[t][k]];
        interval[k] = next - previous;
        // Onsets at the same tick would give a zero interval, which has no logarithm or usable
        // ratio.
        if (interval[k] <= 0) return false;
        previous = next;
    }
    return true;
}

// Natural logarithm of an interval of whole ticks, from a table for the usual ones.
double LogInterval(double interval) {
    constexpr int kTable = 1 << 14;
    static const std::vector<double> table = [] {
        std::vector<double> logs(kTable);
        for (int i = 1; i < kTable; ++i) logs[i] = std::log(static_cast<double>(i));
        return logs;
    }();
    // The cast drops fractions, so scaled, fractional bounds go through std::log instead.
    return interval < kTable ? table[static_cast<int>(interval)] : std::log(interval);
}

// Adds every key the onset can have in a reference scaled by 1 +- deviation. Each
// interval may be off by about a time unit, which widens the ratios' range.
void AddQueryRatioKeys(int band, const double interval[3], double deviation,
                       std::vector<uint32_t>& keys) {
    const double r1 = LogInterval(interval[1]) - LogInterval(interval[0]);
    const double r2 = LogInterval(interval[2]) - LogInterval(interval[1]);
    // A shift of one unit changes an interval's logarithm by about unit / interval, and the two
    // errors add up. The cap limits how many bins short intervals can spread over.
    const double s1 = std::min(0.15, kTicksPerUnit / interval[0] + kTicksPerUnit / interval[1]);
    const double s2 = std::min(0.15, kTicksPerUnit / interval[1] + kTicksPerUnit / interval[2]);
    const int r1_low = RatioBin(r1 - s1), r1_high = RatioBin(r1 + s1);
    const int r2_low = RatioBin(r2 - s2), r2_high = RatioBin(r2 + s2);
    // The floor of 1 keeps the logarithm defined for short intervals. With 8 ticks per unit, 160
    // ticks and deviation 0.1 give 136 to 184 ticks, bins 3 to 6.
    const int i_low =
        IntervalBin(std::log(std::max(1.0, interval[0] * (1 - deviation) - kTicksPerUnit)));
    const int i_high = IntervalBin(std::log(interval[0] * (1 + deviation) + kTicksPerUnit));
    for (int a = r1_low; a <= r1_high; ++a)
        for (int b = r2_low; b <= r2_high; ++b)
            for (int i = i_low; i <= i_high; ++i) keys.push_back(RatioKey(band, a, b, i));
}

uint32_t ReferenceRatioKey(int band, const double interval[3]) {
    const double logs[3] = {LogInterval(interval[0]), LogInterval(interval[1]),
                            LogInterval(interval[2])};
    return RatioKey(band, RatioBin(logs[1] - logs[0]), RatioBin(logs[2] - logs[1]),
                    IntervalBin(logs[0]));
}

}  // namespace

std::vector<uint32_t> ReferenceRatioKeys(const BandTimes& ref) {
    std::vector<uint32_t> keys;
    keys.reserve(kRatioKeysPerOnset * ref.Total());
    for (int b = 0; b < kBands; ++b) {
        const uint32_t* times = ref.Band(b);
        const size_t count = ref.Count(b);
        for (size_t e = 0; e < count; ++e) {
            for (int t = 0; t < kRatioKeysPerOnset; ++t) {
                double interval[3];
                // The placeholder keeps positions fixed: each onset owns four consecutive entries,
                // whether its keys exist or not.
                keys.push_back(Intervals(times, count, e, t, interval)
                                   ? ReferenceRatioKey(b, interval)
                                   : kNoRatioKey);
            }
        }
    }
    return keys;
}

std::vector<std::vector<uint32_t>> QueryRatioKeys(const std::vector<QueryOnset>& query,
                                                  double deviation) {
    std::vector<std::vector<uint32_t>> ratio_keys(query.size());
    size_t q = 0;
    std::vector<uint32_t> band_times;
    for (int b = 0; b < kBands; ++b) {
        const size_t first = q;
        band_times.clear();
        // The query must be grouped by ascending band: an onset out of that order would stop q,
        // leaving it and all later ones without keys.
        for (; q < query.size() && query[q].band == b; ++q) band_times.push_back(query[q].time);
        for (size_t e = 0; e < band_times.size(); ++e) {
            std::vector<uint32_t>& keys = ratio_keys[first + e];
            for (int t = 0; t < kRatioKeysPerOnset; ++t) {
                double interval[3];
                if (Intervals(band_times.data(), band_times.size(), e, t, interval)) {
                    AddQueryRatioKeys(b, interval, deviation, keys);
                }
            }
            // The ranges of different triples can overlap, and std::unique drops only adjacent
            // repeats, so the sort must come first.
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        }
    }
    return ratio_keys;
}

}  // namespace match
