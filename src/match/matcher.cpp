#include "match/matcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "match/confidence.h"
#include "match/onset_timing.h"
#include "match/parallel_for.h"
#include "match/postings.h"

namespace match {

namespace {

// Tempo-tolerant key of an onset and three later onsets of its band (taken from the
// next four, so that one onset found in only one of two recordings spoils only some
// keys): the band (3 bits), the logarithms of the ratios of the second to the first and
// of the third to the second interval (6 bits each, steps of 0.1), and the logarithm of
// the first interval (6 bits, steps of 0.1). The ratios do not change with the time
// scale; the first interval does, so a query probes the bins of every scale searched.
constexpr uint32_t kRatioKeys = 1u << 21;
constexpr double kRatioStep = 0.1;
constexpr int kRatioBins = 64;
constexpr double kIntervalStep = 0.1;
// Log of the shortest interval binned apart (12 units, in ticks).
const double kIntervalOrigin = 2.5 + std::log(static_cast<double>(kTicksPerUnit));
constexpr int kIntervalBins = 64;
// The choices of three of the next four onsets.
constexpr int kTriples[4][3] = {{1, 2, 3}, {1, 2, 4}, {1, 3, 4}, {2, 3, 4}};

// Onset times are kept in ticks (match/onset_timing.h), 8 to a time unit.
constexpr double kSecondsPerTick = kSecondsPerUnit / kTicksPerUnit;
// Largest distance (ticks) between a predicted and a reference onset time that still
// counts as aligned.
constexpr double kTolerance = 0.75 * kTicksPerUnit;
// Seconds at the start of a query whose onsets count half in the score.
constexpr double kWarmUpSeconds = 3.0;
// Shifts (time units) over which the contrast of an alignment is measured.
constexpr int kContrastShift = 64;
// Shift steps (ticks) of the fine alignment search.
constexpr double kShiftStep = 0.5 * kTicksPerUnit;
// Peaks of the coarse alignment search that the fine search refines.
constexpr int kCoarsePeaks = 16;
// References ranked by their votes over a region of shifts, per reference aligned.
constexpr int kPrefilterFactor = 2;

int ClampBin(double value, int bins) {
    const double bin = std::floor(value);
    if (bin < 0) return 0;
    if (bin >= bins) return bins - 1;
    return static_cast<int>(bin);
}

int RatioBin(double log_ratio) {
    return ClampBin(log_ratio / kRatioStep + kRatioBins / 2, kRatioBins);
}

int IntervalBin(double log_interval) {
    return ClampBin((log_interval - kIntervalOrigin) / kIntervalStep, kIntervalBins);
}

uint32_t RatioKey(int band, int r1, int r2, int interval) {
    return (static_cast<uint32_t>(band) << 18) | (static_cast<uint32_t>(r1) << 12) |
           (static_cast<uint32_t>(r2) << 6) | static_cast<uint32_t>(interval);
}

// The three intervals of triple t after onset e of times, or false if the onsets do
// not exist.
bool Intervals(const uint32_t* times, size_t count, size_t e, int t, double interval[3]) {
    if (e + kTriples[t][2] >= count) return false;
    double previous = times[e];
    for (int k = 0; k < 3; ++k) {
        const double next = times[e + kTriples[t][k]];
        interval[k] = next - previous;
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
    return interval < kTable ? table[static_cast<int>(interval)] : std::log(interval);
}

// Adds every key the onset can have in a reference scaled by 1 +- deviation. Each
// interval may be off by about a time unit, which widens the ratios' range.
void AddQueryRatioKeys(int band, const double interval[3], double deviation,
                       std::vector<uint32_t>& keys) {
    const double r1 = LogInterval(interval[1]) - LogInterval(interval[0]);
    const double r2 = LogInterval(interval[2]) - LogInterval(interval[1]);
    const double s1 = std::min(0.15, kTicksPerUnit / interval[0] + kTicksPerUnit / interval[1]);
    const double s2 = std::min(0.15, kTicksPerUnit / interval[1] + kTicksPerUnit / interval[2]);
    const int r1_low = RatioBin(r1 - s1), r1_high = RatioBin(r1 + s1);
    const int r2_low = RatioBin(r2 - s2), r2_high = RatioBin(r2 + s2);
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

// The whitening filter is re-estimated every 10000 samples, and the step it makes at a
// block start often reads as an onset, in the upper bands more often than not. Those
// onsets mark the block grid of the audio as it was fingerprinted, not the music: an
// excerpt's grid starts with the excerpt and the reference's with the reference, so they
// do not reappear in the other recording, while both grids are steady enough to line up
// with each other at some wrong offset. An onset at time unit T lies in samples
// [T * 253.575 - start * 11025, + 253.575) of the audio fingerprinted (start: its start
// offset in seconds); true when that span holds a block start or ends just after one.
bool AtBlockStart(uint32_t time, double start_seconds) {
    constexpr double kSampleRate = 11025;
    constexpr double kSamplesPerUnit = kSecondsPerUnit * kSampleRate;
    constexpr double kBlock = 10000;  // samples per whitening block
    constexpr double kAfter = 16;     // samples after a block start still counted
    const double first = time * kSamplesPerUnit - start_seconds * kSampleRate;
    const double phase = first - kBlock * std::floor(first / kBlock);
    return phase > kBlock - kSamplesPerUnit || phase < kAfter;
}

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

// Indices of the (at most) count entries of touched with the highest hits, best first.
std::vector<uint32_t> TopReferences(std::vector<uint32_t> touched,
                                    const std::vector<uint32_t>& hits, int count, uint32_t least) {
    touched.erase(
        std::remove_if(touched.begin(), touched.end(), [&](uint32_t r) { return hits[r] < least; }),
        touched.end());
    auto better = [&](uint32_t a, uint32_t b) {
        return hits[a] != hits[b] ? hits[a] > hits[b] : a < b;
    };
    if (touched.size() > static_cast<size_t>(count)) {
        std::partial_sort(touched.begin(), touched.begin() + count, touched.end(), better);
        touched.resize(count);
    } else {
        std::sort(touched.begin(), touched.end(), better);
    }
    return touched;
}

}  // namespace

// By default one thread per core, at most 8: beyond that the memory, not the cores,
// bounds the work.
MatchIndex::MatchIndex(unsigned threads)
    : threads_(threads > 0 ? threads
                           : std::min(8u, std::max(1u, std::thread::hardware_concurrency()))) {}

MatchIndex::Reference MatchIndex::MakeReference(int64_t id, const std::string& name,
                                                const CodeSet& codes, double start_seconds) {
    Reference ref;
    ref.id = id;
    ref.name = name;
    std::array<uint32_t, kBands> counts{};
    ForEachTimedOnset(codes, start_seconds, [&](int band, uint32_t ticks, const Onset* coded) {
        ++counts[band];
        ref.times.push_back(ticks);
        ref.hash_counts.push_back(static_cast<uint8_t>(coded ? coded->hash_count : 0));
        if (coded) {
            ref.hashes.insert(ref.hashes.end(), coded->hashes.begin(),
                              coded->hashes.begin() + coded->hash_count);
        }
    });
    ref.band_start[0] = 0;
    for (int b = 0; b < kBands; ++b) ref.band_start[b + 1] = ref.band_start[b] + counts[b];
    if (!ref.times.empty()) ref.last_time = *std::max_element(ref.times.begin(), ref.times.end());
    return ref;
}

void MatchIndex::Add(int64_t id, const std::string& name, const CodeSet& codes,
                     double start_seconds) {
    refs_.push_back(MakeReference(id, name, codes, start_seconds));
}

void MatchIndex::AddAll(const std::vector<ReferenceCodes>& refs) {
    // Recovering the onset timing from the hashes is most of the work of an open.
    std::vector<Reference> made(refs.size());
    ParallelFor(refs.size(), threads_, [&](size_t i) {
        made[i] = MakeReference(refs[i].id, refs[i].name, refs[i].codes, refs[i].start_seconds);
    });
    refs_.reserve(refs_.size() + made.size());
    for (Reference& ref : made) refs_.push_back(std::move(ref));
}

void MatchIndex::Prepare() {
    if (prepared_refs_ == refs_.size() && lists_) return;
    // The tempo-tolerant keys of every reference onset, four per onset (kNoKey where its
    // band has too few onsets after it), worked out once on every thread.
    constexpr uint32_t kNoKey = UINT32_MAX;
    std::vector<std::vector<uint32_t>> ratio_keys(refs_.size());
    ParallelFor(refs_.size(), threads_, [&](size_t r) {
        const Reference& ref = refs_[r];
        std::vector<uint32_t>& keys = ratio_keys[r];
        keys.reserve(4 * ref.times.size());
        for (int b = 0; b < kBands; ++b) {
            const uint32_t* times = ref.times.data() + ref.band_start[b];
            const size_t count = ref.band_start[b + 1] - ref.band_start[b];
            for (size_t e = 0; e < count; ++e) {
                for (int t = 0; t < 4; ++t) {
                    double interval[3];
                    keys.push_back(Intervals(times, count, e, t, interval)
                                       ? ReferenceRatioKey(b, interval)
                                       : kNoKey);
                }
            }
        }
    });
    auto lists = std::make_shared<InvertedLists>();
    PostingsBuilder by_hash(lists->by_hash, kHashKeys), by_ratio(lists->by_ratio, kRatioKeys);
    // Calls visit(list, key, entry) for every entry of both lists, in the same order every
    // time, as the builders need.
    auto for_each_entry = [&](auto&& visit) {
        for (size_t r = 0; r < refs_.size(); ++r) {
            const Reference& ref = refs_[r];
            const uint32_t* keys = ratio_keys[r].data();
            size_t h = 0;
            for (size_t e = 0; e < ref.times.size(); ++e) {
                const uint64_t entry = PostingEntry(static_cast<uint32_t>(r), ref.times[e]);
                for (int k = 0; k < ref.hash_counts[e]; ++k) visit(by_hash, ref.hashes[h++], entry);
                for (int t = 0; t < 4; ++t) {
                    if (keys[4 * e + t] != kNoKey) visit(by_ratio, keys[4 * e + t], entry);
                }
            }
        }
    };
    for_each_entry([](PostingsBuilder& list, uint32_t key, uint64_t) { list.Count(key); });
    by_hash.Start();
    by_ratio.Start();
    for_each_entry(
        [](PostingsBuilder& list, uint32_t key, uint64_t entry) { list.Place(key, entry); });
    by_hash.Finish();
    by_ratio.Finish();
    lists_ = std::move(lists);
    prepared_refs_ = refs_.size();
}

size_t MatchIndex::MemoryBytes() const {
    size_t bytes = lists_ ? lists_->MemoryBytes() : 0;
    for (const Reference& ref : refs_) {
        bytes += sizeof ref + ref.name.size() + ref.times.size() * 5 + ref.hashes.size() * 4;
    }
    return bytes;
}

MatchIndex::Alignment MatchIndex::Align(const Reference& ref, const std::vector<QueryOnset>& query,
                                        const std::vector<std::vector<HashTime>>& hash_times,
                                        double scale, double shift, double centre) const {
    Alignment result;
    size_t q = 0;
    for (int b = 0; b < kBands; ++b) {
        const uint32_t* times = ref.times.data() + ref.band_start[b];
        const size_t count = ref.band_start[b + 1] - ref.band_start[b];
        double chance = 0;
        if (count >= 2) {
            const double span = static_cast<double>(times[count - 1]) - times[0] + 1;
            chance = std::min(1.0, (2 * kTolerance + 1) * count / span);
        }
        int band_aligned = 0;
        // The predicted times grow with q: start at the first reference onset that the
        // band's first query onset can reach (what a scan from the start would find).
        size_t j = 0;
        if (q < query.size() && query[q].band == b) {
            const double first = scale * (query[q].time - centre) + shift - kTolerance;
            j = std::lower_bound(times, times + count, first,
                                 [](uint32_t time, double value) { return time < value; }) -
                times;
        }
        for (; q < query.size() && query[q].band == b; ++q) {
            const double predicted = scale * (query[q].time - centre) + shift;
            while (j < count && times[j] < predicted - kTolerance) ++j;
            if (count >= 2 && predicted >= times[0] - kTolerance &&
                predicted <= times[count - 1] + kTolerance) {
                result.expected += chance;
                result.weighted_expected += chance * query[q].weight;
            }
            if (j < count && times[j] <= predicted + kTolerance) {
                ++band_aligned;
                result.weighted += query[q].weight;
                double rarity = -1;
                for (const HashTime& h : hash_times[q]) {
                    if (std::fabs(h.time - predicted) <= kTolerance)
                        rarity = std::max(rarity, static_cast<double>(h.rarity));
                }
                if (rarity >= 0) {
                    ++result.hashed;
                    result.hash_evidence += rarity * query[q].weight;
                }
            }
        }
        result.aligned += band_aligned;
        if (band_aligned >= 2) ++result.bands;
    }
    return result;
}

std::vector<Candidate> MatchIndex::Query(const CodeSet& codes, const MatchOptions& options) const {
    std::vector<QueryOnset> query;
    ForEachTimedOnset(codes, options.query_start,
                      [&](int band, uint32_t ticks, const Onset* coded) {
                          if (coded) {
                              query.push_back({band, ticks, coded->hash_count, coded->hashes, 1.0});
                          } else {
                              query.push_back({band, ticks, 0, {}, 1.0});
                          }
                      });
    if (query.empty() || refs_.empty() || !lists_) return {};
    uint32_t first_time = std::numeric_limits<uint32_t>::max(), last_time = 0;
    for (const QueryOnset& onset : query) {
        first_time = std::min(first_time, onset.time);
        last_time = std::max(last_time, onset.time);
    }
    const double centre = 0.5 * (static_cast<double>(first_time) + last_time);
    // The onset detector of an excerpt starts without the history that the reference's
    // detector has at that point: in its first seconds it finds about twice as many
    // onsets, only half as many of which the reference has. They count half.
    for (QueryOnset& onset : query) {
        if ((onset.time - first_time) * kSecondsPerTick < kWarmUpSeconds) onset.weight = 0.5;
    }

    // The tempo-tolerant keys of every query onset.
    std::vector<std::vector<uint32_t>> ratio_keys(query.size());
    {
        size_t q = 0;
        std::vector<uint32_t> band_times;
        for (int b = 0; b < kBands; ++b) {
            const size_t first = q;
            band_times.clear();
            for (; q < query.size() && query[q].band == b; ++q) band_times.push_back(query[q].time);
            for (size_t e = 0; e < band_times.size(); ++e) {
                std::vector<uint32_t>& keys = ratio_keys[first + e];
                for (int t = 0; t < 4; ++t) {
                    double interval[3];
                    if (Intervals(band_times.data(), band_times.size(), e, t, interval)) {
                        AddQueryRatioKeys(b, interval, options.max_scale_deviation, keys);
                    }
                }
                std::sort(keys.begin(), keys.end());
                keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            }
        }
    }

    // Votes: the number of query onsets with at least one equal hash, and with at least
    // one equal tempo-tolerant key, in each reference.
    const size_t ref_count = refs_.size();
    const InvertedLists& lists = *lists_;
    struct Keys {
        const uint32_t *first, *last;
        const uint32_t* begin() const { return first; }
        const uint32_t* end() const { return last; }
    };
    const auto onset_count = static_cast<uint32_t>(query.size());
    const Votes hash_votes = CountVotes(lists.by_hash, ref_count, onset_count, [&](uint32_t q) {
        return Keys{query[q].hashes.data(), query[q].hashes.data() + query[q].hash_count};
    });
    const Votes ratio_votes = CountVotes(lists.by_ratio, ref_count, onset_count, [&](uint32_t q) {
        return Keys{ratio_keys[q].data(), ratio_keys[q].data() + ratio_keys[q].size()};
    });
    // A long reference collects many votes by chance. The references with the most votes
    // (several times as many as are aligned) are therefore ranked again by the votes that
    // agree on where the query lies in them: query onsets whose matches fall into one
    // region of shifts wide enough for every scale searched.
    const int prefilter = options.candidates * kPrefilterFactor;
    std::vector<uint32_t> wide = TopReferences(hash_votes.touched, hash_votes.hits, prefilter, 2);
    for (uint32_t r : TopReferences(ratio_votes.touched, ratio_votes.hits, prefilter, 3)) {
        if (std::find(wide.begin(), wide.end(), r) == wide.end()) wide.push_back(r);
    }
    if (wide.empty()) return {};

    // The matches of those references: (query onset, reference time) pairs.
    std::vector<int> slot(ref_count, -1);
    for (size_t c = 0; c < wide.size(); ++c) slot[wide[c]] = static_cast<int>(c);
    std::vector<std::vector<Match>> wide_matches(wide.size());
    for (uint32_t q = 0; q < query.size(); ++q) {
        const QueryOnset& onset = query[q];
        for (int k = 0; k < onset.hash_count; ++k) {
            const uint32_t key = onset.hashes[k];
            const float rarity = HashRarity(ref_count, lists.by_hash.Count(key));
            for (const uint64_t* e = lists.by_hash.begin(key); e != lists.by_hash.end(key); ++e) {
                const int c = slot[EntryReference(*e)];
                if (c >= 0) wide_matches[c].push_back({q, EntryTime(*e), true, rarity});
            }
        }
        for (uint32_t key : ratio_keys[q]) {
            for (const uint64_t* e = lists.by_ratio.begin(key); e != lists.by_ratio.end(key); ++e) {
                const int c = slot[EntryReference(*e)];
                if (c >= 0) wide_matches[c].push_back({q, EntryTime(*e), false, 0.0f});
            }
        }
    }
    // Region votes: shifts (reference time less query time from its centre) in bins so
    // wide that the drift of the largest scale over half the query stays within two
    // neighbouring bins; a query onset counts once per bin, and a reference by its
    // densest pair of neighbouring bins.
    const double query_span = static_cast<double>(last_time) - first_time;
    const double region_width = std::max(
        16.0 * kTicksPerUnit, options.max_scale_deviation * query_span / 2 + 2 * kTolerance);
    std::vector<uint32_t> region_votes(wide.size(), 0);
    std::vector<uint64_t> region_keys;
    for (size_t c = 0; c < wide.size(); ++c) {
        region_keys.clear();
        for (const Match& m : wide_matches[c]) {
            // Never below -query_span: the query time less its centre is at most that.
            const double shift = m.ref_time - (query[m.query_onset].time - centre);
            const uint64_t bin = static_cast<uint64_t>((shift + query_span) / region_width);
            region_keys.push_back(bin << 32 | m.query_onset);
        }
        std::sort(region_keys.begin(), region_keys.end());
        region_keys.erase(std::unique(region_keys.begin(), region_keys.end()), region_keys.end());
        uint32_t best = 0, previous = 0;
        uint64_t previous_bin = UINT64_MAX;
        for (size_t i = 0; i < region_keys.size();) {
            const uint64_t bin = region_keys[i] >> 32;
            uint32_t count = 0;
            for (; i < region_keys.size() && region_keys[i] >> 32 == bin; ++i) ++count;
            best = std::max(best, count + (previous_bin + 1 == bin ? previous : 0));
            previous = count;
            previous_bin = bin;
        }
        region_votes[c] = best;
    }
    std::vector<uint32_t> wide_slots(wide.size());
    for (uint32_t c = 0; c < wide_slots.size(); ++c) wide_slots[c] = c;
    std::vector<uint32_t> chosen;
    std::vector<std::vector<Match>> matches;
    for (uint32_t c : TopReferences(wide_slots, region_votes, options.candidates, 1)) {
        chosen.push_back(wide[c]);
        matches.push_back(std::move(wide_matches[c]));
    }
    if (chosen.empty()) return {};

    const double deviation = options.max_scale_deviation;
    constexpr double kCoarseStep = 0.003;
    const int coarse_steps = static_cast<int>(std::ceil(deviation / kCoarseStep));
    std::vector<Candidate> results;
    struct Placement {
        uint32_t ref;
        double scale, shift;
    };
    std::vector<Placement> placements;
    std::vector<std::vector<HashTime>> hash_times(query.size());
    std::vector<uint16_t> bins;
    std::vector<double> ref_part, query_part;
    std::vector<uint32_t> touched;
    for (size_t c = 0; c < chosen.size(); ++c) {
        const Reference& ref = refs_[chosen[c]];
        std::vector<Match>& list = matches[c];
        std::sort(list.begin(), list.end(), [](const Match& a, const Match& b) {
            return a.query_onset != b.query_onset ? a.query_onset < b.query_onset
                   : a.ref_time != b.ref_time     ? a.ref_time < b.ref_time
                   : a.hash != b.hash             ? a.hash > b.hash
                                                  : a.rarity > b.rarity;
        });
        list.erase(std::unique(list.begin(), list.end(),
                               [](const Match& a, const Match& b) {
                                   return a.query_onset == b.query_onset &&
                                          a.ref_time == b.ref_time;
                               }),
                   list.end());
        for (auto& times : hash_times) times.clear();
        for (const Match& m : list) {
            if (m.hash) hash_times[m.query_onset].push_back({m.ref_time, m.rarity});
        }
        // Coarse search: for each scale factor, the densest pairs of neighbouring bins
        // (kTolerance wide) of the shifts the matches imply. The few densest peaks that
        // lie apart are kept: in music with a steady beat a wrong scale can gather about
        // as many votes as the right one.
        struct Peak {
            int votes;
            double scale, shift;
        };
        std::array<Peak, kCoarsePeaks> peaks;
        int peak_count = 0;
        auto offer = [&](int votes, double scale, double shift) {
            // A peak close to a kept one replaces it when better; otherwise the new
            // peak takes the place of the weakest.
            auto better = [](const Peak& a, const Peak& b) {
                return a.votes != b.votes ? a.votes > b.votes
                                          : std::fabs(a.scale - 1) < std::fabs(b.scale - 1);
            };
            const Peak peak{votes, scale, shift};
            int slot_at = -1;
            for (int p = 0; p < peak_count; ++p) {
                if (std::fabs(peaks[p].scale - scale) <= 2 * kCoarseStep + 1e-9 &&
                    std::fabs(peaks[p].shift - shift) <= 4 * kTolerance) {
                    if (!better(peak, peaks[p])) return;
                    slot_at = p;
                    break;
                }
            }
            if (slot_at < 0) {
                if (peak_count < kCoarsePeaks) {
                    slot_at = peak_count++;
                } else {
                    slot_at = 0;
                    for (int p = 1; p < peak_count; ++p)
                        if (better(peaks[slot_at], peaks[p])) slot_at = p;
                    if (!better(peak, peaks[slot_at])) return;
                }
            }
            peaks[slot_at] = peak;
        };
        if (!list.empty()) {
            uint32_t low_time = UINT32_MAX, high_time = 0;
            for (const Match& m : list) {
                low_time = std::min(low_time, m.ref_time);
                high_time = std::max(high_time, m.ref_time);
            }
            const double reach = (1 + deviation) * (last_time - first_time) / 2 + 2 * kTolerance;
            const double origin = low_time - reach;
            bins.assign(static_cast<size_t>((high_time + reach - origin) / kTolerance) + 2, 0);
            // In bin units: bin = reference part - scale * query part.
            ref_part.resize(list.size());
            query_part.resize(list.size());
            for (size_t i = 0; i < list.size(); ++i) {
                ref_part[i] = (list[i].ref_time - origin) / kTolerance;
                query_part[i] = (query[list[i].query_onset].time - centre) / kTolerance;
            }
            // Votes a bin pair needs to be offered: none while a peak is free, then
            // those of the weakest peak kept.
            int weakest = -1;
            for (int k = -coarse_steps; k <= coarse_steps; ++k) {
                const double scale = 1 + k * kCoarseStep;
                touched.clear();
                for (size_t i = 0; i < list.size(); ++i) {
                    const uint32_t bin = static_cast<uint32_t>(ref_part[i] - scale * query_part[i]);
                    if (bins[bin]++ == 0) touched.push_back(bin);
                }
                // The densest bin pair of this scale, then every other pair as dense
                // as the weakest peak kept.
                for (uint32_t bin : touched) {
                    const int votes = bins[bin] + bins[bin + 1];
                    if (votes < weakest) continue;
                    offer(votes, scale, origin + (bin + 1) * kTolerance);
                    if (peak_count == kCoarsePeaks) {
                        weakest = peaks[0].votes;
                        for (int p = 1; p < peak_count; ++p)
                            weakest = std::min(weakest, peaks[p].votes);
                    }
                }
                for (uint32_t bin : touched) bins[bin] = 0;
            }
        }
        if (peak_count == 0) peaks[peak_count++] = {0, 1.0, 0.0};
        // Fine search around the densest peak, on the onset times themselves; the
        // alignment found is the middle of the best plateau: every (scale, shift) that
        // aligns as well. Another peak is searched too when it aligns better already at
        // its coarse place (and has at least half as many votes), and replaces the first
        // when it ends up better.
        auto denser = [](const Peak& a, const Peak& b) {
            return a.votes != b.votes ? a.votes > b.votes
                                      : std::fabs(a.scale - 1) < std::fabs(b.scale - 1);
        };
        for (int p = 1; p < peak_count; ++p) {  // insertion sort of the few peaks
            for (int i = p; i > 0 && denser(peaks[i], peaks[i - 1]); --i)
                std::swap(peaks[i], peaks[i - 1]);
        }
        auto value_of = [](const Alignment& a) { return a.aligned + 0.5 * a.hashed; };
        struct Refined {
            Alignment alignment;
            double value = -1, scale_sum = 0, shift_sum = 0;
            int ties = 0;
        };
        auto refine = [&](const Peak& peak) {
            Refined r;
            for (int ks = -5; ks <= 5; ++ks) {
                for (int kc = -3; kc <= 3; ++kc) {
                    const double s = peak.scale + ks * 0.0005;
                    const double t = peak.shift + kc * kShiftStep;
                    if (std::fabs(s - 1) > deviation + 1e-9) continue;
                    const Alignment a = Align(ref, query, hash_times, s, t, centre);
                    const double value = value_of(a);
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
        };
        Refined refined = refine(peaks[0]);
        double best_scale = peaks[0].scale, best_shift = peaks[0].shift;
        for (int p = 1; p < peak_count && 2 * peaks[p].votes >= peaks[0].votes; ++p) {
            double coarse_value = -1;
            for (int kc = -1; kc <= 1; ++kc) {
                coarse_value = std::max(coarse_value,
                                        value_of(Align(ref, query, hash_times, peaks[p].scale,
                                                       peaks[p].shift + kc * kShiftStep, centre)));
            }
            if (coarse_value <= refined.value) continue;
            Refined other = refine(peaks[p]);
            if (other.value > refined.value) {
                refined = other;
                best_scale = peaks[p].scale;
                best_shift = peaks[p].shift;
            }
        }
        const Alignment& best = refined.alignment;
        const int ties = refined.ties;
        const double scale_sum = refined.scale_sum, shift_sum = refined.shift_sum;
        const double scale = ties > 0 ? scale_sum / ties : best_scale;
        const double shift = ties > 0 ? shift_sum / ties : best_shift;
        Candidate candidate;
        candidate.id = ref.id;
        candidate.name = ref.name;
        candidate.score =
            std::max(0.0, best.weighted - best.weighted_expected + best.hash_evidence);
        candidate.offset =
            (shift + scale * (options.query_start / kSecondsPerTick - centre)) * kSecondsPerTick;
        candidate.scale = scale;
        candidate.aligned_onsets = best.aligned;
        candidate.hash_onsets = best.hashed;
        candidate.bands = best.bands;
        candidate.expected = best.expected;
        candidate.query_onsets = static_cast<int>(query.size());
        results.push_back(std::move(candidate));
        placements.push_back({chosen[c], scale, shift});
    }
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return results[a].score != results[b].score ? results[a].score > results[b].score
                                                    : results[a].id < results[b].id;
    });
    const size_t kept = std::min(order.size(), static_cast<size_t>(std::max(0, options.top)));
    // Contrast: how far the alignment stands out from the same reference shifted by
    // 4 to 64 units (0.1 to 1.5 s) either way, where a rhythm alike in both recordings
    // still lines up but the recording itself does not.
    const std::vector<std::vector<HashTime>> no_hashes(query.size());
    std::vector<Candidate> ranked;
    for (size_t k = 0; k < kept; ++k) {
        Candidate& candidate = results[order[k]];
        const Placement& placement = placements[order[k]];
        const Reference& ref = refs_[placement.ref];
        int background = 0;
        for (int d = -kContrastShift; d <= kContrastShift; ++d) {
            if (std::abs(d) < 4) continue;
            const Alignment shifted = Align(ref, query, no_hashes, placement.scale,
                                            placement.shift + d * kTicksPerUnit, centre);
            background = std::max(background, shifted.aligned);
            candidate.background =
                std::max(candidate.background, shifted.weighted - shifted.weighted_expected);
        }
        candidate.contrast = candidate.aligned_onsets - background;
        // Chance alone: the best of n alignments whose aligned onsets are Poisson with
        // mean `expected` exceeds that mean by about sqrt(2 * mean * ln n). n counts
        // the scales searched times the distinct shifts along the reference.
        const double alignments =
            std::max(2.0, ref.last_time / (2 * kTolerance)) * (2 * coarse_steps + 1);
        candidate.background = std::max(candidate.background,
                                        std::sqrt(2 * candidate.expected * std::log(alignments)));
        ranked.push_back(std::move(candidate));
    }
    std::optional<double> runner_up;
    if (order.size() > 1) runner_up = results[order[1]].score;
    SetConfidences(ranked, runner_up);
    return ranked;
}

}  // namespace match
