#include "match/alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace match {

namespace {

// Scale step of the coarse alignment search.
constexpr double kCoarseStep = 0.003;
// Peaks of the coarse alignment search that the fine search refines.
constexpr int kCoarsePeaks = 16;
// Shift steps (ticks) of the fine alignment search.
constexpr double kShiftStep = 0.5 * kTicksPerUnit;

// What the fine search maximises.
double ValueOf(const Alignment& a) { return a.aligned + 0.5 * a.hashed; }

}  // namespace

struct Aligner::Peak {
    int votes;
    double scale, shift;
};

// The few densest peaks of the coarse search that lie apart: in music with a steady beat
// a wrong scale can gather about as many votes as the right one.
class Aligner::PeakSet {
  public:
    // A peak close to a kept one replaces it when denser; otherwise the new peak takes
    // the place of the weakest.
    void Offer(int votes, double scale, double shift) {
        const Peak peak{votes, scale, shift};
        int slot_at = -1;
        for (int p = 0; p < count_; ++p) {
            if (std::fabs(peaks_[p].scale - scale) <= 2 * kCoarseStep + 1e-9 &&
                std::fabs(peaks_[p].shift - shift) <= 4 * kTolerance) {
                if (!Denser(peak, peaks_[p])) return;
                slot_at = p;
                break;
            }
        }
        if (slot_at < 0) {
            if (count_ < kCoarsePeaks) {
                slot_at = count_++;
            } else {
                slot_at = 0;
                for (int p = 1; p < count_; ++p)
                    if (Denser(peaks_[slot_at], peaks_[p])) slot_at = p;
                if (!Denser(peak, peaks_[slot_at])) return;
            }
        }
        peaks_[slot_at] = peak;
    }
    bool Full() const { return count_ == kCoarsePeaks; }
    int WeakestVotes() const {
        int weakest = peaks_[0].votes;
        for (int p = 1; p < count_; ++p) weakest = std::min(weakest, peaks_[p].votes);
        return weakest;
    }
    // Orders the peaks densest first (with scale 1 and shift 0 when there is none).
    void Sort() {
        if (count_ == 0) peaks_[count_++] = {0, 1.0, 0.0};
        for (int p = 1; p < count_; ++p) {  // insertion sort of the few peaks
            for (int i = p; i > 0 && Denser(peaks_[i], peaks_[i - 1]); --i)
                std::swap(peaks_[i], peaks_[i - 1]);
        }
    }
    int Size() const { return count_; }
    const Peak& operator[](int p) const { return peaks_[p]; }

  private:
    // Peak a is denser than b: it has more votes, or as many at a scale nearer 1.
    static bool Denser(const Peak& a, const Peak& b) {
        return a.votes != b.votes ? a.votes > b.votes
                                  : std::fabs(a.scale - 1) < std::fabs(b.scale - 1);
    }

    std::array<Peak, kCoarsePeaks> peaks_;
    int count_ = 0;
};

// The best alignment of a fine search and the middle of its plateau: the sums and the
// number of every (scale, shift) that aligns as well.
struct Aligner::Refined {
    Alignment alignment;
    double value = -1, scale_sum = 0, shift_sum = 0;
    int ties = 0;
};

namespace {

// The chance that a time falls within the tolerance of one of a band's count onsets
// (times, in order): the share of the band's span they cover, at most 1.
double BandChance(const uint32_t* times, size_t count) {
    if (count < 2) return 0;
    const double span = static_cast<double>(times[count - 1]) - times[0] + 1;
    return std::min(1.0, (2 * kTolerance + 1) * count / span);
}

}  // namespace

Alignment Align(const BandTimes& ref, const std::vector<QueryOnset>& query,
                const std::vector<std::vector<HashTime>>& hash_times, double scale, double shift,
                double centre) {
    Alignment result;
    size_t q = 0;
    for (int b = 0; b < kBands; ++b) {
        const uint32_t* times = ref.Band(b);
        const size_t count = ref.Count(b);
        const double chance = BandChance(times, count);
        BandAlignment& band = result.band[b];
        // The predicted times grow with q: start at the first reference onset that the
        // band's first query onset can reach (what a scan from the start would find).
        size_t j = 0;
        if (q < query.size() && query[q].band == b) {
            const double first = scale * (query[q].time - centre) + shift - kTolerance;
            j = std::lower_bound(times, times + count, first,
                                 [](uint32_t time, double value) { return time < value; }) -
                times;
        }
        // The reference onset the previous query onset of the band aligned with, if any.
        size_t previous = SIZE_MAX;
        for (; q < query.size() && query[q].band == b; ++q) {
            ++band.onsets;
            const double predicted = scale * (query[q].time - centre) + shift;
            while (j < count && times[j] < predicted - kTolerance) ++j;
            if (count >= 2 && predicted >= times[0] - kTolerance &&
                predicted <= times[count - 1] + kTolerance) {
                band.expected += chance;
                result.weighted_expected += chance * query[q].weight;
            }
            if (j < count && times[j] <= predicted + kTolerance) {
                ++band.aligned;
                if (previous != SIZE_MAX && j == previous + 1) ++result.chained;
                previous = j;
                result.weighted += query[q].weight;
                double rarity = -1;
                for (const HashTime& h : hash_times[q]) {
                    if (std::fabs(h.time - predicted) <= kTolerance)
                        rarity = std::max(rarity, static_cast<double>(h.rarity));
                }
                if (rarity >= 0) {
                    ++band.hashed;
                    result.hash_evidence += rarity * query[q].weight;
                }
            } else {
                previous = SIZE_MAX;
            }
        }
        result.aligned += band.aligned;
        result.hashed += band.hashed;
        result.expected += band.expected;
        if (band.aligned >= 2) ++result.bands;
    }
    return result;
}

Aligner::Aligner(const TimedQuery& query, double max_scale_deviation)
    : query_(query),
      deviation_(max_scale_deviation),
      coarse_steps_(static_cast<int>(std::ceil(max_scale_deviation / kCoarseStep))),
      hash_times_(query.onsets.size()) {
    size_t q = 0;
    for (int b = 0; b < kBands; ++b) {
        query_band_start_[b] = q;
        while (q < query.onsets.size() && query.onsets[q].band == b) ++q;
    }
    query_band_start_[kBands] = q;
}

void Aligner::CoarseSearch(const std::vector<Match>& list, PeakSet& peaks) {
    // For each scale factor, the densest pairs of neighbouring bins (kTolerance wide) of
    // the shifts the matches imply.
    uint32_t low_time = UINT32_MAX, high_time = 0;
    for (const Match& m : list) {
        low_time = std::min(low_time, m.ref_time);
        high_time = std::max(high_time, m.ref_time);
    }
    const double reach =
        (1 + deviation_) * (query_.last_time - query_.first_time) / 2 + 2 * kTolerance;
    const double origin = low_time - reach;
    // In bin units: bin = reference part - scale * query part.
    ref_part_.resize(list.size());
    query_part_.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        ref_part_[i] = (list[i].ref_time - origin) / kTolerance;
        query_part_[i] = (query_.onsets[list[i].query_onset].time - query_.centre) / kTolerance;
    }
    // The bins reach covers for most queries; the scales searched go a little beyond the
    // deviation (to whole coarse steps), so that a long query's matches at the far ends
    // fall outside. The bins span whatever the extreme scales give (a bin is linear in the
    // scale), from first_bin on, with a bin to spare at either end.
    double lowest = 0, highest = static_cast<double>((high_time + reach - origin) / kTolerance);
    for (const int k : {-coarse_steps_, coarse_steps_}) {
        const double scale = 1 + k * kCoarseStep;
        for (size_t i = 0; i < list.size(); ++i) {
            const double bin = ref_part_[i] - scale * query_part_[i];
            lowest = std::min(lowest, bin);
            highest = std::max(highest, bin);
        }
    }
    const int64_t first_bin = static_cast<int64_t>(std::floor(lowest)) - 1;
    bins_.assign(static_cast<size_t>(static_cast<int64_t>(highest) - first_bin) + 3, 0);
    // Votes a bin pair needs to be offered: none while a peak is free, then those of the
    // weakest peak kept.
    int weakest = -1;
    for (int k = -coarse_steps_; k <= coarse_steps_; ++k) {
        const double scale = 1 + k * kCoarseStep;
        touched_.clear();
        for (size_t i = 0; i < list.size(); ++i) {
            // Bins at or above 0 are the whole part of the difference, as they always were.
            const double at = ref_part_[i] - scale * query_part_[i];
            const int64_t bin =
                at >= 0 ? static_cast<int64_t>(at) : static_cast<int64_t>(std::floor(at));
            const uint32_t slot = static_cast<uint32_t>(bin - first_bin);
            if (bins_[slot]++ == 0) touched_.push_back(slot);
        }
        // The densest bin pair of this scale, then every other pair as dense as the
        // weakest peak kept.
        for (uint32_t slot : touched_) {
            const int votes = bins_[slot] + bins_[slot + 1];
            if (votes < weakest) continue;
            const int64_t bin = static_cast<int64_t>(slot) + first_bin;
            peaks.Offer(votes, scale, origin + static_cast<double>(bin + 1) * kTolerance);
            if (peaks.Full()) weakest = peaks.WeakestVotes();
        }
        for (uint32_t slot : touched_) bins_[slot] = 0;
    }
}

Aligner::Refined Aligner::Refine(const BandTimes& ref, const Peak& peak) const {
    Refined r;
    for (int ks = -5; ks <= 5; ++ks) {
        for (int kc = -3; kc <= 3; ++kc) {
            const double s = peak.scale + ks * 0.0005;
            const double t = peak.shift + kc * kShiftStep;
            if (std::fabs(s - 1) > deviation_ + 1e-9) continue;
            const Alignment a = Align(ref, query_.onsets, hash_times_, s, t, query_.centre);
            const double value = ValueOf(a);
            if (value > r.value) {
                r.value = value;
                r.alignment = a;
                r.scale_sum = r.shift_sum = 0;
                r.ties = 0;
            }
            if (value == r.value) {
                r.scale_sum += s;
                r.shift_sum += t;
                ++r.ties;
            }
        }
    }
    return r;
}

Placement Aligner::Place(const BandTimes& ref, std::vector<Match>& list) {
    std::sort(list.begin(), list.end(), [](const Match& a, const Match& b) {
        return a.query_onset != b.query_onset ? a.query_onset < b.query_onset
               : a.ref_time != b.ref_time     ? a.ref_time < b.ref_time
               : a.hash != b.hash             ? a.hash > b.hash
                                              : a.rarity > b.rarity;
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Match& a, const Match& b) {
                               return a.query_onset == b.query_onset && a.ref_time == b.ref_time;
                           }),
               list.end());
    UseHashes(list);
    PeakSet peaks;
    if (!list.empty()) CoarseSearch(list, peaks);
    peaks.Sort();
    // Fine search around the densest peak, on the onset times themselves; the alignment
    // found is the middle of the best plateau: every (scale, shift) that aligns as well.
    // Another peak is searched too when it aligns better already at its coarse place (and
    // has at least half as many votes), and replaces the first when it ends up better.
    Refined refined = Refine(ref, peaks[0]);
    double best_scale = peaks[0].scale, best_shift = peaks[0].shift;
    for (int p = 1; p < peaks.Size() && 2 * peaks[p].votes >= peaks[0].votes; ++p) {
        double coarse_value = -1;
        for (int kc = -1; kc <= 1; ++kc) {
            coarse_value = std::max(
                coarse_value, ValueOf(Align(ref, query_.onsets, hash_times_, peaks[p].scale,
                                            peaks[p].shift + kc * kShiftStep, query_.centre)));
        }
        if (coarse_value <= refined.value) continue;
        Refined other = Refine(ref, peaks[p]);
        if (other.value > refined.value) {
            refined = other;
            best_scale = peaks[p].scale;
            best_shift = peaks[p].shift;
        }
    }
    Placement placement;
    placement.alignment = refined.alignment;
    const int ties = refined.ties;
    placement.scale = ties > 0 ? refined.scale_sum / ties : best_scale;
    placement.shift = ties > 0 ? refined.shift_sum / ties : best_shift;
    return placement;
}

void Aligner::UseHashes(const std::vector<Match>& matches) {
    for (auto& times : hash_times_) times.clear();
    for (const Match& m : matches) {
        if (m.hash) hash_times_[m.query_onset].push_back({m.ref_time, m.rarity});
    }
}

ShiftProfile Aligner::Profile(const BandTimes& ref, double scale, double shift, int reach) const {
    const size_t shifts = 2 * static_cast<size_t>(reach) + 1;
    ShiftProfile profile;
    profile.reach = reach;
    profile.aligned.assign(shifts, 0);
    profile.weighted.assign(shifts, 0);
    profile.hash_evidence.assign(shifts, 0);
    // The expected onsets change with the shift only where the query reaches past an end
    // of the reference: they are summed up as steps, at the shifts where an onset's
    // prediction enters and leaves the band's span.
    std::vector<double> expected_steps(shifts + 1, 0);
    // The query onset that last aligned at each shift, and the rarest hash it has there.
    std::vector<size_t> aligned_by(shifts, SIZE_MAX), hashed_by(shifts, SIZE_MAX);
    std::vector<double> rarity(shifts, 0);
    std::vector<size_t> hashed_at;
    const double unit = kTicksPerUnit;
    const double slack = reach * unit + kTolerance + unit;
    // Whether a reference time aligns with query onset q at shift d, decided as Align
    // decides it, and the range of shifts within which it can.
    auto predicted_at = [&](const QueryOnset& onset, int d) {
        return scale * (onset.time - query_.centre) + (shift + d * unit);
    };
    auto shift_range = [&](double offset, int& low, int& high) {
        low = std::max(-reach, static_cast<int>(std::floor((offset - kTolerance) / unit)) - 1);
        high = std::min(reach, static_cast<int>(std::ceil((offset + kTolerance) / unit)) + 1);
    };
    for (int b = 0; b < kBands; ++b) {
        const uint32_t* times = ref.Band(b);
        const size_t count = ref.Count(b);
        const double chance = BandChance(times, count);
        size_t j = 0;
        for (size_t q = query_band_start_[b]; q < query_band_start_[b + 1]; ++q) {
            const QueryOnset& onset = query_.onsets[q];
            const double centred = scale * (onset.time - query_.centre) + shift;
            while (j < count && times[j] < centred - slack) ++j;
            for (size_t k = j; k < count && times[k] <= centred + slack; ++k) {
                int low, high;
                shift_range(times[k] - centred, low, high);
                for (int d = low; d <= high; ++d) {
                    const size_t i = static_cast<size_t>(d + reach);
                    if (aligned_by[i] == q) continue;
                    const double predicted = predicted_at(onset, d);
                    if (times[k] < predicted - kTolerance || times[k] > predicted + kTolerance)
                        continue;
                    aligned_by[i] = q;
                    ++profile.aligned[i];
                    profile.weighted[i] += onset.weight;
                }
            }
            hashed_at.clear();
            for (const HashTime& h : hash_times_[q]) {
                int low, high;
                shift_range(h.time - centred, low, high);
                for (int d = low; d <= high; ++d) {
                    const size_t i = static_cast<size_t>(d + reach);
                    if (aligned_by[i] != q ||
                        std::fabs(h.time - predicted_at(onset, d)) > kTolerance)
                        continue;
                    if (hashed_by[i] != q) {
                        hashed_by[i] = q;
                        rarity[i] = h.rarity;
                        hashed_at.push_back(i);
                    } else {
                        rarity[i] = std::max(rarity[i], static_cast<double>(h.rarity));
                    }
                }
            }
            for (size_t i : hashed_at) profile.hash_evidence[i] += rarity[i] * onset.weight;
            if (count >= 2) {
                // predicted within [first - tolerance, last + tolerance] of the band.
                int low = static_cast<int>(std::ceil((times[0] - kTolerance - centred) / unit));
                int high =
                    static_cast<int>(std::floor((times[count - 1] + kTolerance - centred) / unit));
                low = std::max(low, -reach);
                high = std::min(high, reach);
                if (low <= high) {
                    expected_steps[low + reach] += chance * onset.weight;
                    expected_steps[high + reach + 1] -= chance * onset.weight;
                }
            }
        }
    }
    profile.weighted_expected.resize(shifts);
    double expected = 0;
    for (size_t i = 0; i < shifts; ++i) {
        expected += expected_steps[i];
        profile.weighted_expected[i] = expected;
    }
    return profile;
}

Background Aligner::Shifted(const BandTimes& ref, double scale, double shift) const {
    const ShiftProfile profile = Profile(ref, scale, shift, kRepeatShift);
    Background background;
    for (int d = -kRepeatShift; d <= kRepeatShift; ++d) {
        if (std::abs(d) < 4) continue;
        const size_t i = static_cast<size_t>(d + kRepeatShift);
        if (std::abs(d) <= kContrastShift) {
            background.aligned = std::max(background.aligned, profile.aligned[i]);
            background.excess =
                std::max(background.excess, profile.weighted[i] - profile.weighted_expected[i]);
        }
        if (profile.Score(d) > background.repeat) {
            background.repeat = profile.Score(d);
            background.repeat_shift = d;
        }
    }
    return background;
}

Alignment Aligner::AlignAt(const BandTimes& ref, double scale, double shift) const {
    return Align(ref, query_.onsets, hash_times_, scale, shift, query_.centre);
}

double Aligner::ChanceExcess(double expected, uint32_t last_time) const {
    // The best of n alignments whose aligned onsets are Poisson with mean `expected`
    // exceeds that mean by about sqrt(2 * mean * ln n). n counts the scales searched
    // times the distinct shifts along the reference.
    const double alignments = std::max(2.0, last_time / (2 * kTolerance)) * (2 * coarse_steps_ + 1);
    return std::sqrt(2 * expected * std::log(alignments));
}

}  // namespace match
