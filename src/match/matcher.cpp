// A query goes through these steps:
//   collect   its onsets, timed to the tick (match/timed_onsets.h);
//   key       the tempo-tolerant keys of every onset (match/tempo_keys.h);
//   vote      the query onsets with an equal hash, and with an equal key, in each
//             reference (match/postings.h);
//   prefilter the references with the most votes, ranked again by the votes that agree
//             on where the query lies in them;
//   align     the scale and shift of the query in each of those (match/alignment.h);
//   rank      the best aligned, with the contrast, the background and the confidence
//             (match/confidence.h) of each.
#include "match/matcher.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>

#include "match/alignment.h"
#include "match/confidence.h"
#include "match/parallel_for.h"
#include "match/postings.h"
#include "match/same_recording.h"
#include "match/tempo_keys.h"
#include "match/timed_onsets.h"

namespace match {

namespace {

// References ranked by their votes over a region of shifts, per reference aligned.
constexpr int kPrefilterFactor = 2;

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

// The hashes of a query onset, as a range.
struct HashKeys {
    const QueryOnset& onset;
    const uint32_t* begin() const { return onset.hashes.data(); }
    const uint32_t* end() const { return onset.hashes.data() + onset.hash_count; }
};

// The references to align, best first, with their matches.
struct Shortlist {
    std::vector<uint32_t> refs;
    std::vector<std::vector<Match>> matches;
};

// The matches in refs (reference indices) of the onsets of query: (query onset,
// reference time) pairs with an equal hash or tempo-tolerant key.
std::vector<std::vector<Match>> MatchesIn(const std::vector<uint32_t>& refs, size_t ref_count,
                                          const InvertedLists& lists,
                                          const std::vector<QueryOnset>& query,
                                          const std::vector<std::vector<uint32_t>>& ratio_keys) {
    std::vector<int> slot(ref_count, -1);
    for (size_t c = 0; c < refs.size(); ++c) slot[refs[c]] = static_cast<int>(c);
    std::vector<std::vector<Match>> matches(refs.size());
    for (uint32_t q = 0; q < query.size(); ++q) {
        for (uint32_t key : HashKeys{query[q]}) {
            const float rarity = HashRarity(lists.recordings, lists.by_hash.Count(key));
            for (const uint64_t* e = lists.by_hash.begin(key); e != lists.by_hash.end(key); ++e) {
                const int c = slot[EntryReference(*e)];
                if (c >= 0) matches[c].push_back({q, EntryTime(*e), true, rarity});
            }
        }
        for (uint32_t key : ratio_keys[q]) {
            for (const uint64_t* e = lists.by_ratio.begin(key); e != lists.by_ratio.end(key); ++e) {
                const int c = slot[EntryReference(*e)];
                if (c >= 0) matches[c].push_back({q, EntryTime(*e), false, 0.0f});
            }
        }
    }
    return matches;
}

// Region votes of a reference: shifts (reference time less query time from its centre)
// in bins so wide that the drift of the largest scale over half the query stays within
// two neighbouring bins; a query onset counts once per bin, and a reference by its
// densest pair of neighbouring bins.
uint32_t RegionVotes(const std::vector<Match>& matches, const TimedQuery& query,
                     double max_scale_deviation, std::vector<uint64_t>& region_keys) {
    const double query_span = static_cast<double>(query.last_time) - query.first_time;
    const double region_width =
        std::max(16.0 * kTicksPerUnit, max_scale_deviation * query_span / 2 + 2 * kTolerance);
    region_keys.clear();
    for (const Match& m : matches) {
        // Never below -query_span: the query time less its centre is at most that.
        const double shift = m.ref_time - (query.onsets[m.query_onset].time - query.centre);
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
    return best;
}

// A long reference collects many votes by chance. The references with the most votes
// (several times as many as are aligned) are therefore ranked again by the votes that
// agree on where the query lies in them: query onsets whose matches fall into one region
// of shifts wide enough for every scale searched. All of them are kept, best first: the
// first options.candidates are aligned, and more when some of those turn out to hold
// the same recording.
Shortlist Prefilter(const Votes& hash_votes, const Votes& ratio_votes, size_t ref_count,
                    const InvertedLists& lists, const TimedQuery& query,
                    const std::vector<std::vector<uint32_t>>& ratio_keys,
                    const MatchOptions& options) {
    const int prefilter = options.candidates * kPrefilterFactor;
    std::vector<uint32_t> wide = TopReferences(hash_votes.touched, hash_votes.hits, prefilter, 2);
    for (uint32_t r : TopReferences(ratio_votes.touched, ratio_votes.hits, prefilter, 3)) {
        if (std::find(wide.begin(), wide.end(), r) == wide.end()) wide.push_back(r);
    }
    if (wide.empty()) return {};
    std::vector<std::vector<Match>> wide_matches =
        MatchesIn(wide, ref_count, lists, query.onsets, ratio_keys);
    std::vector<uint32_t> region_votes(wide.size(), 0);
    std::vector<uint64_t> region_keys;
    for (size_t c = 0; c < wide.size(); ++c) {
        region_votes[c] =
            RegionVotes(wide_matches[c], query, options.max_scale_deviation, region_keys);
    }
    std::vector<uint32_t> wide_slots(wide.size());
    for (uint32_t c = 0; c < wide_slots.size(); ++c) wide_slots[c] = c;
    Shortlist shortlist;
    for (uint32_t c : TopReferences(wide_slots, region_votes, static_cast<int>(wide.size()), 1)) {
        shortlist.refs.push_back(wide[c]);
        shortlist.matches.push_back(std::move(wide_matches[c]));
    }
    return shortlist;
}

// What the align and rank steps read of a reference.
struct ReferenceView {
    int64_t id;
    const std::string& name;
    BandTimes times;
    uint32_t last_time;
    RecordingOnsets onsets;
};

// A candidate aligned, and where.
struct Aligned {
    Candidate candidate;
    ReferenceView ref;
    double scale, shift;
    size_t slot;  // of its matches in the shortlist
};

// The candidate of ref at its best placement, from its matches with the query.
Aligned AlignWith(Aligner& aligner, const ReferenceView& ref, std::vector<Match>& matches,
                  const TimedQuery& query, double query_start, size_t slot) {
    const Placement placement = aligner.Place(ref.times, matches);
    const Alignment& best = placement.alignment;
    const double scale = placement.scale, shift = placement.shift;
    Candidate candidate;
    candidate.id = ref.id;
    candidate.name = ref.name;
    candidate.score = std::max(0.0, best.weighted - best.weighted_expected + best.hash_evidence);
    candidate.offset =
        (shift + scale * (query_start / kSecondsPerTick - query.centre)) * kSecondsPerTick;
    candidate.scale = scale;
    candidate.aligned_onsets = best.aligned;
    candidate.hash_onsets = best.hashed;
    candidate.bands = best.bands;
    candidate.expected = best.expected;
    candidate.query_onsets = static_cast<int>(query.onsets.size());
    candidate.chained = best.chained;
    for (int b = 0; b < kBands; ++b) {
        candidate.band_evidence[b] = {best.band[b].onsets, best.band[b].aligned,
                                      best.band[b].hashed, best.band[b].expected};
    }
    return {std::move(candidate), ref, scale, shift, slot};
}

// Two references aligned with a query at scales this close may hold the same recording.
constexpr double kSameScale = 0.003;
// Seconds beyond each end of the query's place over which two candidates are compared.
constexpr double kSameRecordingMargin = 30;

// Whether candidates a and b (a the better) hold the same recording: aligned at one
// scale, and their onsets the same over the query's place and kSameRecordingMargin
// either side. The figures of b as a reference of a's recording when they do.
std::optional<SameRecordingReference> SameRecordingOf(const Aligned& a, const Aligned& b,
                                                      const TimedQuery& query) {
    if (std::fabs(a.scale - b.scale) > kSameScale) return std::nullopt;
    // A copy aligns about as many of the query's onsets; far fewer is another recording.
    if (2 * b.candidate.aligned_onsets < a.candidate.aligned_onsets) return std::nullopt;
    const double margin = kSameRecordingMargin / kSecondsPerTick;
    const double from = a.scale * (query.first_time - query.centre) + a.shift - margin;
    const double to = a.scale * (query.last_time - query.centre) + a.shift + margin;
    const RecordingComparison c =
        CompareRecordings(a.ref.onsets, b.ref.onsets, b.shift - a.shift, from, to);
    if (!c.same) return std::nullopt;
    const Candidate& x = b.candidate;
    return SameRecordingReference{x.id, x.name, x.score, x.offset, x.scale, c.HashShare()};
}

// The exact copies (match/postings.h) of a candidate's reference: their ids and names.
using CopiesOf = std::function<std::vector<std::pair<int64_t, const std::string*>>(const Aligned&)>;

// The candidates aligned, in groups of the same recording, best first: each group its
// best candidate first. A candidate joins the first group (of better ones) whose best
// holds the same recording; the exact copies of its reference come with it. Apart (not
// group), every reference is a group of its own, its copies too.
std::vector<std::vector<size_t>> GroupSameRecordings(const std::vector<Aligned>& aligned,
                                                     const TimedQuery& query, bool group,
                                                     const CopiesOf& copies_of,
                                                     std::vector<Candidate>& leaders) {
    std::vector<size_t> order(aligned.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Candidate& x = aligned[a].candidate;
        const Candidate& y = aligned[b].candidate;
        return x.score != y.score ? x.score > y.score : x.id < y.id;
    });
    std::vector<std::vector<size_t>> groups;
    leaders.clear();
    for (size_t i : order) {
        const Candidate& c = aligned[i].candidate;
        const auto copies = copies_of(aligned[i]);
        if (!group) {
            groups.push_back({i});
            leaders.push_back(c);
            for (const auto& copy : copies) {
                groups.push_back({i});
                leaders.push_back(c);
                leaders.back().id = copy.first;
                leaders.back().name = *copy.second;
            }
            continue;
        }
        size_t g = 0;
        for (; g < groups.size(); ++g) {
            if (auto same = SameRecordingOf(aligned[groups[g][0]], aligned[i], query)) {
                groups[g].push_back(i);
                leaders[g].same_recording.push_back(std::move(*same));
                break;
            }
        }
        if (g == groups.size()) {
            groups.push_back({i});
            leaders.push_back(c);
        }
        for (const auto& copy : copies) {
            leaders[g].same_recording.push_back(
                {copy.first, *copy.second, c.score, c.offset, c.scale, 1.0});
        }
    }
    return groups;
}

// The top best recordings of the candidates aligned, each its best candidate with the
// others of its recording, and with its contrast, backgrounds and confidence.
std::vector<Candidate> Rank(const std::vector<Aligned>& aligned,
                            const std::vector<std::vector<size_t>>& groups,
                            std::vector<Candidate> leaders,
                            const std::vector<std::vector<Match>>& matches, Aligner& aligner,
                            int top) {
    // The rival of the first: the best of the other recordings, ranked or not.
    std::optional<Candidate> runner_up;
    if (groups.size() > 1) runner_up = leaders[1];
    const size_t kept = std::min(groups.size(), static_cast<size_t>(std::max(0, top)));
    std::vector<Candidate> ranked;
    for (size_t k = 0; k < kept; ++k) {
        const Aligned& a = aligned[groups[k][0]];
        Candidate candidate = std::move(leaders[k]);
        // Contrast: how far the alignment stands out from the same reference shifted by
        // 4 to 64 units (0.1 to 1.5 s) either way, where a rhythm alike in both
        // recordings still lines up but the recording itself does not.
        aligner.UseHashes(matches[a.slot]);
        const Background background = aligner.Shifted(a.ref.times, a.scale, a.shift);
        candidate.contrast = candidate.aligned_onsets - background.aligned;
        // And at least what chance alone reaches at the best of every alignment searched.
        candidate.background =
            std::max(background.excess, aligner.ChanceExcess(candidate.expected, a.ref.last_time));
        candidate.repeat_background = background.repeat;
        if (background.repeat_shift != 0) {
            candidate.repeat_chained =
                aligner
                    .AlignAt(a.ref.times, a.scale,
                             a.shift + background.repeat_shift * kTicksPerUnit)
                    .chained;
        }
        ranked.push_back(std::move(candidate));
    }
    SetConfidences(ranked, runner_up);
    return ranked;
}

}  // namespace

uint64_t MatchIndex::ContentHash(const Reference& ref) {
    // FNV-1a over the onset times, the band boundaries and the hashes.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t value) {
        h ^= value;
        h *= 1099511628211ull;
    };
    for (uint32_t t : ref.times) mix(t);
    for (uint32_t b : ref.band_start) mix(b);
    for (uint32_t x : ref.hashes) mix(x);
    return h;
}

bool MatchIndex::SameOnsets(const Reference& a, const Reference& b) {
    return a.times == b.times && a.band_start == b.band_start && a.hashes == b.hashes &&
           a.hash_counts == b.hash_counts;
}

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
    // The tempo-tolerant keys of every reference onset, worked out once on every thread.
    std::vector<std::vector<uint32_t>> ratio_keys(refs_.size());
    ParallelFor(refs_.size(), threads_, [&](size_t r) {
        ratio_keys[r] = ReferenceRatioKeys({refs_[r].times.data(), &refs_[r].band_start});
    });
    auto lists = std::make_shared<InvertedLists>();
    // Exact copies: references with the same onsets as one before them.
    std::vector<bool> copy(refs_.size(), false);
    lists->copies.assign(refs_.size(), {});
    {
        std::unordered_map<uint64_t, std::vector<uint32_t>> by_content;
        for (uint32_t r = 0; r < refs_.size(); ++r) {
            std::vector<uint32_t>& same_hash = by_content[ContentHash(refs_[r])];
            for (uint32_t earlier : same_hash) {
                if (SameOnsets(refs_[earlier], refs_[r])) {
                    copy[r] = true;
                    lists->copies[earlier].push_back(r);
                    break;
                }
            }
            if (!copy[r]) same_hash.push_back(r);
        }
    }
    lists->recordings = static_cast<size_t>(std::count(copy.begin(), copy.end(), false));
    PostingsBuilder by_hash(lists->by_hash, kHashKeys), by_ratio(lists->by_ratio, kRatioKeys);
    // Calls visit(list, key, entry) for every entry of both lists, in the same order every
    // time, as the builders need.
    auto for_each_entry = [&](auto&& visit) {
        for (size_t r = 0; r < refs_.size(); ++r) {
            if (copy[r]) continue;
            const Reference& ref = refs_[r];
            const uint32_t* keys = ratio_keys[r].data();
            size_t h = 0;
            for (size_t e = 0; e < ref.times.size(); ++e) {
                const uint64_t entry = PostingEntry(static_cast<uint32_t>(r), ref.times[e]);
                for (int k = 0; k < ref.hash_counts[e]; ++k) visit(by_hash, ref.hashes[h++], entry);
                for (int t = 0; t < kRatioKeysPerOnset; ++t) {
                    const uint32_t key = keys[kRatioKeysPerOnset * e + t];
                    if (key != kNoRatioKey) visit(by_ratio, key, entry);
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

RecordingOnsets MatchIndex::OnsetsOf(const Reference& ref) {
    return {{ref.times.data(), &ref.band_start}, ref.hashes.data(), ref.hash_counts.data()};
}

std::vector<Candidate> MatchIndex::Query(const CodeSet& codes, const MatchOptions& options) const {
    // Collect.
    const TimedQuery query = CollectQuery(codes, options.query_start);
    if (query.onsets.empty() || refs_.empty() || !lists_) return {};
    const auto onset_count = static_cast<uint32_t>(query.onsets.size());

    // Key.
    const std::vector<std::vector<uint32_t>> ratio_keys =
        QueryRatioKeys(query.onsets, options.max_scale_deviation);

    // Vote.
    const Votes hash_votes = CountVotes(lists_->by_hash, refs_.size(), onset_count,
                                        [&](uint32_t q) { return HashKeys{query.onsets[q]}; });
    const Votes ratio_votes =
        CountVotes(lists_->by_ratio, refs_.size(), onset_count,
                   [&](uint32_t q) -> const std::vector<uint32_t>& { return ratio_keys[q]; });

    // Prefilter.
    Shortlist shortlist =
        Prefilter(hash_votes, ratio_votes, refs_.size(), *lists_, query, ratio_keys, options);
    if (shortlist.refs.empty()) return {};

    // Align, and group the references of one recording: options.candidates recordings
    // are aligned, as long as the shortlist has more references.
    auto view = [](const Reference& ref) {
        return ReferenceView{
            ref.id, ref.name, {ref.times.data(), &ref.band_start}, ref.last_time, OnsetsOf(ref)};
    };
    const CopiesOf copies_of = [&](const Aligned& a) {
        std::vector<std::pair<int64_t, const std::string*>> copies;
        for (uint32_t r : lists_->copies[shortlist.refs[a.slot]])
            copies.emplace_back(refs_[r].id, &refs_[r].name);
        return copies;
    };
    Aligner aligner(query, options.max_scale_deviation);
    std::vector<Aligned> aligned;
    std::vector<std::vector<size_t>> groups;
    std::vector<Candidate> leaders;
    const size_t wanted = static_cast<size_t>(std::max(0, options.candidates));
    size_t next = 0;
    do {
        // As many more as there are recordings missing.
        const size_t missing = wanted - std::min(wanted, groups.size());
        for (size_t added = 0; added < missing && next < shortlist.refs.size(); ++added, ++next) {
            aligned.push_back(AlignWith(aligner, view(refs_[shortlist.refs[next]]),
                                        shortlist.matches[next], query, options.query_start, next));
        }
        groups =
            GroupSameRecordings(aligned, query, options.group_same_recordings, copies_of, leaders);
    } while (groups.size() < wanted && next < shortlist.refs.size());

    // Rank.
    return Rank(aligned, groups, std::move(leaders), shortlist.matches, aligner, options.top);
}

std::vector<SameRecordingReference> MatchIndex::SameRecordings(const CodeSet& codes,
                                                               double start_seconds) const {
    MatchOptions options;
    options.query_start = start_seconds;
    // The same recording is among the references with the most votes: on 1000 of the
    // benchmark references, the 8 with the most find what 16 find, in 2/3 of the time.
    options.candidates = 8;
    options.top = options.candidates;
    options.group_same_recordings = false;
    const Reference recording = MakeReference(0, "", codes, start_seconds);
    if (recording.times.empty()) return {};
    std::vector<SameRecordingReference> same;
    for (const Candidate& c : Query(codes, options)) {
        if (std::fabs(c.scale - 1) > kSameScale) continue;
        const auto found = std::find_if(refs_.begin(), refs_.end(),
                                        [&](const Reference& r) { return r.id == c.id; });
        if (found == refs_.end()) continue;
        // Reference time less the recording's own, from where the codes start in it.
        const double delta = (c.offset - start_seconds) / kSecondsPerTick;
        const double from = *std::min_element(recording.times.begin(), recording.times.end());
        const RecordingComparison comparison = CompareRecordings(
            OnsetsOf(recording), OnsetsOf(*found), delta, from, recording.last_time);
        if (comparison.same && SharedThroughout(OnsetsOf(recording), OnsetsOf(*found),
                                                comparison.delta, from, recording.last_time)) {
            same.push_back({c.id, c.name, c.score, c.offset, c.scale, comparison.HashShare()});
        }
    }
    return same;
}

}  // namespace match
