#include "match/onset_timing.h"

#include <algorithm>
#include <cmath>

#include "fingerprint/fingerprint.h"

namespace match {

namespace {

constexpr auto& kPairs = Fingerprint::kIntervalPairs;
// A quantized interval enters its hash with its low 16 bits only.
constexpr uint32_t kLongestInterval = 0xFFFF;

// The number of pairs of intervals that fit these time differences and hash to hash
// (the last one found is stored in first and second). Times and intervals are both whole
// units of 23 ms rounded down, so an interval between onsets whose times differ by d
// units is d - 1 or d units.
int PairsFitting(uint32_t hash, int64_t first_difference, int64_t second_difference, int band,
                 uint32_t& first, uint32_t& second) {
    int fits = 0;
    for (int64_t f = first_difference - 1; f <= first_difference; ++f) {
        for (int64_t s = second_difference - 1; s <= second_difference; ++s) {
            if (f >= 0 && s >= 0 &&
                Fingerprint::PairHash(static_cast<uint32_t>(f), static_cast<uint32_t>(s), band) ==
                    hash) {
                ++fits;
                first = static_cast<uint32_t>(f);
                second = static_cast<uint32_t>(s);
            }
        }
    }
    return fits;
}

// The smallest second interval, from `least` on, that hashes to hash with a first
// interval from first_low to first_high (the one found is stored in first); false
// when there is none.
bool SearchSecond(uint32_t hash, int64_t first_low, int64_t first_high, uint32_t least, int band,
                  uint32_t& first, uint32_t& second) {
    for (uint32_t s = least; s <= kLongestInterval; ++s) {
        for (int64_t f = std::max<int64_t>(0, first_low); f <= first_high; ++f) {
            if (Fingerprint::PairHash(static_cast<uint32_t>(f), s, band) == hash) {
                first = static_cast<uint32_t>(f);
                second = s;
                return true;
            }
        }
    }
    return false;
}

// The ends of a band: their times, and for each whether the next unit fits as well.
struct Ends {
    std::vector<uint32_t> times;
    std::array<bool, 2> later_fits{false, false};
};

// The ends when the last onset's intervals to them are to_first_end and to_second_end:
// each lies at the last onset's time plus its interval, or one unit later. Of the four
// choices the first that every hash reaching an end fits.
Ends FitEnds(const std::vector<Onset>& onsets, int band, uint32_t to_first_end,
             uint32_t to_second_end) {
    const size_t k = onsets.size();
    const int64_t last = onsets[k - 1].time;
    std::vector<int64_t> times(k + 2);
    for (size_t e = 0; e < k; ++e) times[e] = onsets[e].time;
    const size_t from = k >= 4 ? k - 4 : 0;  // the onsets whose pairs reach an end
    Ends ends;
    for (int late_first = 0; late_first <= 1; ++late_first) {
        for (int late_second = 0; late_second <= 1; ++late_second) {
            times[k] = last + to_first_end + late_first;
            times[k + 1] = last + to_second_end + late_second;
            if (times[k] <= last || times[k + 1] <= times[k] || times[k + 1] > UINT32_MAX) continue;
            bool fits = true;
            for (size_t e = from; e < k && fits; ++e) {
                for (int p = 0; p < onsets[e].hash_count && fits; ++p) {
                    const size_t f0 = e + kPairs[p][0][0], f1 = e + kPairs[p][0][1];
                    const size_t s0 = e + kPairs[p][1][0], s1 = e + kPairs[p][1][1];
                    if (s1 < k) continue;  // reaches no end
                    // Only the last two onsets of a band with codes have fewer than 6
                    // hashes; a set built by a caller may not say so, and a pair past
                    // the two ends says nothing about them.
                    if (f1 > k + 1 || s1 > k + 1) continue;
                    uint32_t first = 0, second = 0;
                    fits = PairsFitting(onsets[e].hashes[p], times[f1] - times[f0],
                                        times[s1] - times[s0], band, first, second) > 0;
                }
            }
            if (!fits) continue;
            if (ends.times.empty()) {
                ends.times = {static_cast<uint32_t>(times[k]), static_cast<uint32_t>(times[k + 1])};
            } else {
                ends.later_fits[0] = ends.later_fits[0] || times[k] > ends.times[0];
                ends.later_fits[1] = ends.later_fits[1] || times[k + 1] > ends.times[1];
            }
        }
    }
    return ends;
}

Ends BandEnds(const std::vector<Onset>& onsets, int band) {
    const size_t k = onsets.size();
    if (k < 2) return {};
    // The next to last onset with codes hashes (its interval to the last onset, the
    // interval from the last onset to the first end) and (the same, the interval from
    // the last onset to the second end). A 20-bit hash can match a wrong interval too,
    // so the search goes on past intervals whose ends the other hashes do not fit.
    const Onset& before = onsets[k - 2];
    const int64_t step = static_cast<int64_t>(onsets[k - 1].time) - before.time;
    uint32_t first = 0, to_first_end = 0;
    for (uint32_t least = 0;
         SearchSecond(before.hashes[0], step - 1, step, least, band, first, to_first_end);
         least = to_first_end + 1) {
        uint32_t to_second_end = 0;
        for (uint32_t least_second = to_first_end;
             SearchSecond(before.hashes[1], first, first, least_second, band, first, to_second_end);
             least_second = to_second_end + 1) {
            Ends ends = FitEnds(onsets, band, to_first_end, to_second_end);
            if (!ends.times.empty()) return ends;
        }
    }
    return {};
}

// Every onset's time in ticks, from the comparisons that the band's hashes decode to.
std::vector<uint32_t> Ticks(const std::vector<Onset>& onsets, const Ends& ends, int band) {
    std::vector<int64_t> times;
    for (const Onset& onset : onsets) times.push_back(onset.time);
    times.insert(times.end(), ends.times.begin(), ends.times.end());
    const size_t n = times.size();
    // compared[i][d - 1]: onset i + d (d = 1 to 3) compared with onset i: 0 not yet, 1 lies
    // as far into its unit or further, -1 less far.
    std::vector<std::array<int8_t, 3>> compared(n, {0, 0, 0});
    auto compare = [&](size_t from, size_t to, uint32_t interval) {
        const int64_t difference = times[to] - times[from];
        compared[from][to - from - 1] = interval == difference ? 1 : -1;
    };
    for (size_t e = 0; e < onsets.size(); ++e) {
        for (int p = 0; p < onsets[e].hash_count; ++p) {
            const size_t f0 = e + kPairs[p][0][0], f1 = e + kPairs[p][0][1];
            const size_t s0 = e + kPairs[p][1][0], s1 = e + kPairs[p][1][1];
            if (s1 >= n) continue;
            uint32_t first = 0, second = 0;
            const int fits = PairsFitting(onsets[e].hashes[p], times[f1] - times[f0],
                                          times[s1] - times[s0], band, first, second);
            if (fits != 1) continue;  // no interval fits, or a hash collision leaves two
            compare(f0, f1, first);
            compare(s0, s1, second);
        }
    }
    std::vector<int> below(n, 0), total(n, 0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t d = 1; d <= 3 && i + d < n; ++d) {
            if (compared[i][d - 1] == 0) continue;
            ++total[i];
            ++total[i + d];
            ++(compared[i][d - 1] > 0 ? below[i + d] : below[i]);
        }
    }
    std::vector<uint32_t> ticks(n);
    for (size_t i = 0; i < n; ++i) {
        double position = (below[i] + 1.0) / (total[i] + 2.0);
        // An end that the next unit fits as well lies as far into its unit as every onset
        // it is compared with, or less far into the next than all: next to their border.
        if (i >= onsets.size() && ends.later_fits[i - onsets.size()]) position = 1;
        const int64_t tick = times[i] * kTicksPerUnit + std::lround(position * kTicksPerUnit);
        ticks[i] = static_cast<uint32_t>(std::min<int64_t>(tick, UINT32_MAX));
    }
    return ticks;
}

}  // namespace

std::array<BandTiming, kBands> TimeOnsets(const CodeSet& codes) {
    std::array<BandTiming, kBands> timing;
    for (int b = 0; b < kBands; ++b) {
        const Ends ends = BandEnds(codes.bands[b], b);
        timing[b].ends = ends.times;
        timing[b].ticks = Ticks(codes.bands[b], ends, b);
    }
    return timing;
}

}  // namespace match
