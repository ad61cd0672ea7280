/*
 * Judges whether two recordings hold the same audio by pairing their onsets band by band under a
 * time shift and counting the pairs that share a hash. CompareRecordings clips the stretch to
 * where both have onsets, keeps the best shift near the given one, then checks how well shifts
 * further away pair. SharedThroughout repeats that comparison on thirds of the stretch. The
 * stretch is kept on a's clock; adding the shift moves it to b's.
 */
#include "match/same_recording.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "match/alignment.h"

namespace match {

namespace {

// Where each onset's hashes begin among a recording's hashes.
std::vector<uint32_t> HashStarts(const RecordingOnsets& r) {
    const size_t total = r.times.Total();
    std::vector<uint32_t> start(total + 1, 0);
    // Running sums: hash counts 6, 6, 2 give 0, 6, 12, 14, so onset e owns hashes [start[e],
    // start[e + 1]).
    for (size_t e = 0; e < total; ++e) start[e + 1] = start[e] + r.hash_counts[e];
    return start;
}

bool ShareAHash(const RecordingOnsets& a, const std::vector<uint32_t>& a_start, size_t ea,
                const RecordingOnsets& b, const std::vector<uint32_t>& b_start, size_t eb) {
    for (uint32_t i = a_start[ea]; i < a_start[ea + 1]; ++i) {
        for (uint32_t k = b_start[eb]; k < b_start[eb + 1]; ++k) {
            if (a.hashes[i] == b.hashes[k]) return true;
        }
    }
    return false;
}

// Onsets of r with times in [from, to].
int OnsetsWithin(const BandTimes& r, double from, double to) {
    int count = 0;
    for (int band = 0; band < kBands; ++band) {
        const uint32_t* times = r.Band(band);
        const uint32_t* end = times + r.Count(band);
        const uint32_t* low =
            std::lower_bound(times, end, from, [](uint32_t t, double v) { return t < v; });
        // Onsets exactly at either end count. The comparator takes its arguments the other way
        // round from the one above, as upper_bound passes the value first.
        const uint32_t* high =
            std::upper_bound(times, end, to, [](double v, uint32_t t) { return v < t; });
        count += static_cast<int>(high - low);
    }
    return count;
}

// The pairing of a's onsets in [from, to] with b's, b's time being a's plus shift:
// pairs and pairs with an equal hash.
void Pair(const RecordingOnsets& a, const std::vector<uint32_t>& a_start, const RecordingOnsets& b,
          const std::vector<uint32_t>& b_start, double shift, double from, double to,
          RecordingComparison& c) {
    c.delta = shift;
    c.paired = c.hash_paired = 0;
    for (int band = 0; band < kBands; ++band) {
        const uint32_t* at = a.times.Band(band);
        const size_t a_count = a.times.Count(band);
        const uint32_t* bt = b.times.Band(band);
        const size_t b_count = b.times.Count(band);
        // The band's offset in the array of all onset times, since the hash starts are indexed
        // across bands.
        const size_t a_first = at - a.times.times;
        const size_t b_first = bt - b.times.times;
        size_t i =
            std::lower_bound(at, at + a_count, from, [](uint32_t t, double v) { return t < v; }) -
            at;
        size_t j = 0;
        // One forward pass is enough because times rise within a band: an onset of b too early for
        // this prediction is too early for the later ones as well.
        for (; i < a_count && at[i] <= to; ++i) {
            const double predicted = at[i] + shift;
            while (j < b_count && bt[j] < predicted - kTolerance) ++j;
            if (j < b_count && bt[j] <= predicted + kTolerance) {
                ++c.paired;
                if (ShareAHash(a, a_start, a_first + i, b, b_start, b_first + j)) ++c.hash_paired;
                ++j;  // each onset of b pairs once
            }
        }
    }
}

// The first and the last onset time of a recording (ticks).
std::pair<double, double> SpanOf(const BandTimes& r) {
    // With no onsets these values stay, last before first, so the callers' clipped stretch comes
    // out empty and they return early.
    double first = std::numeric_limits<double>::max(), last = -1;
    for (int band = 0; band < kBands; ++band) {
        if (r.Count(band) == 0) continue;
        first = std::min(first, static_cast<double>(r.Band(band)[0]));
        last = std::max(last, static_cast<double>(r.Band(band)[r.Count(band) - 1]));
    }
    return {first, last};
}

}  // namespace

double RecordingComparison::HashShare() const {
    const int onsets = std::max(onsets_a, onsets_b);
    return onsets > 0 ? static_cast<double>(hash_paired) / onsets : 0;
}

RecordingComparison CompareRecordings(const RecordingOnsets& a, const RecordingOnsets& b,
                                      double delta, double from, double to) {
    const std::vector<uint32_t> a_start = HashStarts(a), b_start = HashStarts(b);
    // Only where both recordings have onsets.
    const auto a_span = SpanOf(a.times), b_span = SpanOf(b.times);
    // Subtracting delta puts b's span on a's clock: with b at 0 to 500 and delta -200, it covers
    // 200 to 700 of a.
    from = std::max({from, a_span.first, b_span.first - delta});
    to = std::min({to, a_span.second, b_span.second - delta});
    RecordingComparison best;
    best.delta = delta;
    if (to < from) return best;
    RecordingComparison c;
    for (int k = -kSameRecordingSearch; k <= kSameRecordingSearch; ++k) {
        Pair(a, a_start, b, b_start, delta + k, from, to, c);
        // The first shift is taken unconditionally so that best holds a real pairing. Equal hash
        // pairs are decided by the plain pairs, and a full tie keeps the lower shift.
        if (k == -kSameRecordingSearch || c.hash_paired > best.hash_paired ||
            (c.hash_paired == best.hash_paired && c.paired > best.paired)) {
            best = c;
        }
    }
    // Counted after the search, as each assignment from c sets these fields back to zero.
    best.onsets_a = OnsetsWithin(a.times, from, to);
    best.onsets_b = OnsetsWithin(b.times, from + best.delta, to + best.delta);
    const int onsets = std::max(best.onsets_a, best.onsets_b);
    if (onsets < kSameRecordingOnsets || best.HashShare() < kSameRecordingShare) return best;
    // A loop that both recordings play sample for sample pairs as well a bar later; the
    // same recording pairs far better in place than anywhere else.
    for (int d = -kRepeatShift; d <= kRepeatShift; ++d) {
        // Shifts next to the best one are left out: d = 0 would repeat the pairing in place, leave
        // a margin of zero and rule out every match.
        if (std::abs(d) < 4) continue;
        Pair(a, a_start, b, b_start, best.delta + d * kTicksPerUnit, from, to, c);
        best.repeat_hash_paired = std::max(best.repeat_hash_paired, c.hash_paired);
    }
    // With 50 onsets the lead must be 10: 30 pairs in place against 12 elsewhere pass, 30 against
    // 22 do not.
    best.same = best.hash_paired - best.repeat_hash_paired >= kSameRecordingMargin * onsets;
    return best;
}

bool SharedThroughout(const RecordingOnsets& a, const RecordingOnsets& b, double delta, double from,
                      double to) {
    const auto a_span = SpanOf(a.times), b_span = SpanOf(b.times);
    from = std::max({from, a_span.first, b_span.first - delta});
    to = std::min({to, a_span.second, b_span.second - delta});
    if (to < from) return false;
    constexpr int kParts = 3;
    for (int part = 0; part < kParts; ++part) {
        const double low = from + (to - from) * part / kParts;
        const double high = from + (to - from) * (part + 1) / kParts;
        // Each third searches for its own best shift around delta and is clipped again.
        const RecordingComparison c = CompareRecordings(a, b, delta, low, high);
        // A third without overlap has counts of zero and is skipped here too; if no third can be
        // judged, the result is true.
        if (std::max(c.onsets_a, c.onsets_b) < kSameRecordingOnsets) continue;
        // Only the share counts here, not the same flag: of 20 onsets, 3 hash pairs (0.15) fail
        // and 5 (0.25) pass.
        if (c.HashShare() < kSameRecordingShare / 2) return false;
    }
    return true;
}

}  // namespace match
