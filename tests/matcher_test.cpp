// The matcher on synthetic references where the answer is known: excerpts at a known
// offset and time scale, excerpts of recordings that are not in the index. Then the
// pieces of a query on small fixtures: tempo-tolerant keys, inverted lists and votes,
// the loop over threads.
#include "match/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include "match/alignment.h"
#include "match/parallel_for.h"
#include "match/postings.h"
#include "match/tempo_keys.h"
#include "match_signals.h"

namespace {

using match::Candidate;
using match_signals::CodesOf;
using match_signals::Excerpt;

constexpr int kReferences = 6;
constexpr double kSeconds = 60;

class MatcherTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signals_ = new std::vector<std::vector<float>>;
        index_ = new match::MatchIndex;
        for (int r = 0; r < kReferences; ++r) {
            signals_->push_back(
                test_signals::Music(static_cast<unsigned>(kSeconds * 11025), 100 + r));
            index_->Add(10 + r, "ref" + std::to_string(r), CodesOf(signals_->back()));
        }
        index_->Prepare();
    }
    static void TearDownTestSuite() {
        delete signals_;
        delete index_;
    }
    static std::vector<std::vector<float>>* signals_;
    static match::MatchIndex* index_;
};
std::vector<std::vector<float>>* MatcherTest::signals_ = nullptr;
match::MatchIndex* MatcherTest::index_ = nullptr;

// Excerpts of reference 3 (id 13): the right reference is found, accepted, with the
// offset and the scale it was cut at; no other candidate is accepted.
TEST_F(MatcherTest, FindsExcerptsAtKnownOffsetAndScale) {
    const struct {
        double start, seconds, speed;
    } cases[] = {{12.3, 20, 1.0},  {0.0, 30, 1.0},   {35.5, 15, 1.0},  {12.3, 20, 1.02},
                 {20.0, 20, 0.97}, {5.0, 25, 1.045}, {30.0, 20, 0.955}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "start " << c.start << " s, " << c.seconds << " s, speed " << c.speed);
        const auto query = CodesOf(Excerpt((*signals_)[3], c.start, c.seconds, c.speed));
        const std::vector<Candidate> found = index_->Query(query);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0].id, 13);
        EXPECT_EQ(found[0].name, "ref3");
        EXPECT_GE(found[0].confidence, match::kAcceptConfidence);
        EXPECT_NEAR(found[0].offset, c.start, 0.1);
        EXPECT_NEAR(found[0].scale, c.speed, 0.005);
        EXPECT_GE(found[0].bands, 5);
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_LT(found[i].confidence, match::kAcceptConfidence) << found[i].name;
            EXPECT_LE(found[i].score, found[0].score);
        }
    }
}

// A query as long as a whole track, whose first onset matches the reference's last
// onset and whose last onset its first: over that length the widest scale searched
// (a whole number of coarse steps, a little past 1 + the deviation) puts those votes
// beyond the shifts that 1 + the deviation reaches. They still land in the shift bins
// (the sanitizer builds check every write), and the placement is the one the other
// votes agree on.
TEST(Aligner, VotesFromTheEndsOfALongQueryStayInTheirBins) {
    constexpr uint32_t kSpan = 200 / 0.023 * match::kTicksPerUnit;  // 200 s in ticks
    match::TimedQuery query;
    std::vector<uint32_t> ref_times;
    for (uint32_t t = 0; t <= kSpan; t += kSpan / 100) {
        query.onsets.push_back({0, t, 0, {}, 1.0});
        ref_times.push_back(t + 4000);
    }
    query.first_time = query.onsets.front().time;
    query.last_time = query.onsets.back().time;
    query.centre = 0.5 * (double(query.first_time) + query.last_time);
    std::array<uint32_t, match::kBands + 1> start{};
    start.fill(static_cast<uint32_t>(ref_times.size()));
    start[0] = 0;
    const match::BandTimes ref{ref_times.data(), &start};
    std::vector<match::Match> matches;
    for (uint32_t q = 0; q < query.onsets.size(); ++q)
        matches.push_back({q, ref_times[q], false, 0});
    const uint32_t last = static_cast<uint32_t>(query.onsets.size() - 1);
    matches.push_back({0, ref_times.back(), false, 0});
    matches.push_back({last, ref_times.front(), false, 0});
    match::Aligner aligner(query, 0.05);
    const match::Placement placed = aligner.Place(ref, matches);
    EXPECT_NEAR(placed.scale, 1, 0.002);
    EXPECT_NEAR(placed.shift, query.centre + 4000, 2 * match::kTolerance);
    EXPECT_GE(placed.alignment.aligned, 100);
}

// Recordings that are not in the index are not accepted.
TEST_F(MatcherTest, AcceptsNothingForUnknownRecordings) {
    for (uint32_t seed : {500u, 501u, 502u}) {
        const auto signal = test_signals::Music(30 * 11025, seed);
        for (double speed : {1.0, 1.02}) {
            for (const Candidate& c : index_->Query(CodesOf(Excerpt(signal, 2, 25, speed)))) {
                EXPECT_LT(c.confidence, match::kAcceptConfidence) << seed << " " << c.name;
            }
        }
    }
}

TEST_F(MatcherTest, RanksAtMostTopCandidates) {
    const auto query = CodesOf(Excerpt((*signals_)[1], 10, 20));
    match::MatchOptions options;
    options.top = 2;
    const auto two = index_->Query(query, options);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, 11);
    options.top = 0;
    EXPECT_TRUE(index_->Query(query, options).empty());
}

// Every figure of a candidate.
auto Fields(const Candidate& c) {
    return std::make_tuple(c.id, c.score, c.confidence, c.offset, c.scale, c.aligned_onsets,
                           c.hash_onsets, c.bands, c.expected, c.contrast, c.background,
                           c.query_onsets, c.chained, c.repeat_background, c.repeat_chained,
                           c.rival.score, c.same_recording.size());
}

// References read on several threads make the same index as references added one by
// one on one thread: every field of every candidate is equal, bit for bit.
TEST_F(MatcherTest, ThreadsBuildTheSameIndex) {
    match::MatchIndex serial(1), parallel(4);
    // A copy of reference 0 right after it: which of the two a query finds first
    // depends on the order of the references alone.
    std::vector<match::ReferenceCodes> refs;
    for (int r = 0; r < kReferences; ++r) {
        const double start = 0.5 * r;  // varied start offsets move the block grid
        refs.push_back({10 + r, "ref" + std::to_string(r), CodesOf((*signals_)[r]), start});
        if (r == 0) refs.push_back({99, "copy", refs[0].codes, start});
    }
    for (const auto& ref : refs) serial.Add(ref.id, ref.name, ref.codes, ref.start_seconds);
    parallel.AddAll({refs.begin(), refs.begin() + 2});
    parallel.AddAll({refs.begin() + 2, refs.end()});
    serial.Prepare();
    parallel.Prepare();
    EXPECT_EQ(parallel.MemoryBytes(), serial.MemoryBytes());
    match::MatchOptions one;
    one.candidates = 1;
    const auto first = serial.Query(CodesOf(Excerpt((*signals_)[0], 3, 20)), one);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].id, 10);
    EXPECT_EQ(parallel.Query(CodesOf(Excerpt((*signals_)[0], 3, 20)), one).at(0).id, 10);
    match::MatchOptions options;
    options.top = kReferences + 1;
    const auto unknown = test_signals::Music(30 * 11025, 777);
    for (const auto& query :
         {CodesOf(Excerpt((*signals_)[0], 3, 20)), CodesOf(Excerpt((*signals_)[4], 30, 15, 1.03)),
          CodesOf(Excerpt((*signals_)[5], 10, 25, 0.98)), CodesOf(Excerpt(unknown, 2, 25))}) {
        const auto want = serial.Query(query, options);
        const auto got = parallel.Query(query, options);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_FALSE(want.empty());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(Fields(got[i]), Fields(want[i]));
        }
    }
}

TEST(Matcher, EmptyIndexOrQueryFindsNothing) {
    match::MatchIndex empty;
    empty.Prepare();
    const auto query = CodesOf(test_signals::Music(20 * 11025, 3));
    EXPECT_TRUE(empty.Query(query).empty());
    match::MatchIndex one;
    one.Add(1, "one", query);
    one.Prepare();
    EXPECT_TRUE(one.Query(match::CodeSet()).empty());
    EXPECT_EQ(one.Query(query).at(0).id, 1);
}

// Equal hashes count by their rarity: with a copy of the reference coded anew beside it
// in the index most hashes of the excerpt are twice as common, the same onsets align and
// hash in the reference, and its score is lower than alone (by less than one per hashed
// onset). An exact copy adds no entries to the lists and changes nothing.
TEST_F(MatcherTest, CommonHashesAddLessToTheScore) {
    const auto query = CodesOf(Excerpt((*signals_)[2], 8, 20));
    match::MatchIndex one, two, exact;
    for (match::MatchIndex* index : {&one, &two, &exact})
        index->Add(1, "ref2", CodesOf((*signals_)[2]));
    two.Add(2, "ref2 recoded", CodesOf(match_signals::Recoded((*signals_)[2])));
    exact.Add(2, "ref2 again", CodesOf((*signals_)[2]));
    for (match::MatchIndex* index : {&one, &two, &exact}) index->Prepare();
    match::MatchOptions apart;
    apart.group_same_recordings = false;
    const auto alone = one.Query(query);
    const auto twice = two.Query(query, apart);
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_GT(alone[0].hash_onsets, 10);
    const auto original =
        std::find_if(twice.begin(), twice.end(), [](const Candidate& c) { return c.id == 1; });
    ASSERT_NE(original, twice.end());
    EXPECT_EQ(original->aligned_onsets, alone[0].aligned_onsets);
    EXPECT_EQ(original->hash_onsets, alone[0].hash_onsets);
    EXPECT_LT(original->score, alone[0].score);
    EXPECT_GT(original->score, alone[0].score - alone[0].hash_onsets);
    const auto copies = exact.Query(query, apart);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].score, alone[0].score);
    EXPECT_EQ(copies[1].score, alone[0].score);
    EXPECT_EQ(copies[1].id, 2);
}

// A long reference collects many votes by chance, spread all over it; the references
// aligned are those whose votes agree on one place, so that even when only one is
// aligned it is the right one.
TEST(Matcher, AlignsTheReferenceWhoseVotesAgreeOnAPlace) {
    const auto right = test_signals::Music(60 * 11025, 901);
    match::MatchIndex index;
    index.Add(1, "long", CodesOf(test_signals::Music(300 * 11025, 900)));
    index.Add(2, "right", CodesOf(right));
    index.Prepare();
    match::MatchOptions options;
    options.candidates = 1;
    for (double speed : {1.0, 1.03}) {
        const auto found = index.Query(CodesOf(Excerpt(right, 20, 20, speed)), options);
        ASSERT_EQ(found.size(), 1u) << speed;
        EXPECT_EQ(found[0].name, "right") << speed;
        EXPECT_NEAR(found[0].scale, speed, 0.005);
    }
}

// Codes with onsets only where a whitening block starts (every 10000 samples of the
// audio fingerprinted, in every band), from the given start offset on.
match::CodeSet BlockGridCodes(int start_seconds, double seconds) {
    match::CodeSet codes;
    for (int b = 0; b < match::kBands; ++b) {
        for (double sample = 10000; sample < seconds * 11025; sample += 10000) {
            match::Onset onset;
            onset.time = static_cast<uint32_t>((start_seconds + sample / 11025) / 0.023);
            onset.hash_count = 6;
            for (int k = 0; k < 6; ++k) onset.hashes[k] = (b * 7919u + k * 104729u) & 0xFFFFF;
            codes.bands[b].push_back(onset);
        }
    }
    return codes;
}

// The step of the whitening filter at a block start reads as an onset in every band, on
// a grid that belongs to how the audio was cut, not to the music: two recordings that
// share nothing but that grid do not match, whatever their start offsets.
TEST(Matcher, OnsetsOfTheBlockGridMakeNoMatch) {
    for (int reference_start : {0, 7}) {
        match::MatchIndex index;
        index.Add(1, "grid", BlockGridCodes(reference_start, 120), reference_start);
        index.Prepare();
        for (int query_start : {0, 3, 50}) {
            match::MatchOptions options;
            options.query_start = query_start;
            EXPECT_TRUE(index.Query(BlockGridCodes(query_start, 30), options).empty())
                << reference_start << " " << query_start;
        }
        // Taken for codes cut half a second later, the same onsets are music: they match.
        match::MatchIndex misread;
        misread.Add(1, "grid", BlockGridCodes(reference_start, 120), reference_start + 0.5);
        misread.Prepare();
        match::MatchOptions shifted;
        shifted.query_start = 0.5;
        EXPECT_FALSE(misread.Query(BlockGridCodes(0, 30), shifted).empty()) << reference_start;
    }
}

// The confidence rises with the score against the rival's, with what the alignment
// shows beyond its best repeat (score and successive pairs) and with the share of the
// query the score accounts for, and stays in [0, 1].
TEST(Matcher, ConfidenceFollowsRivalAndRepeats) {
    Candidate base;
    base.score = 40;
    base.rival.score = 30;
    base.repeat_background = 30;
    base.query_onsets = 100;
    base.aligned_onsets = 40;
    base.chained = 20;
    base.repeat_chained = 15;
    auto with = [&](auto change) {
        Candidate c = base;
        change(c);
        return match::Confidence(c);
    };
    const double at_base = match::Confidence(base);
    EXPECT_LT(at_base, with([](Candidate& c) { c.rival.score = 20; }));
    EXPECT_GT(at_base, with([](Candidate& c) { c.repeat_background = 38; }));
    EXPECT_LT(at_base, with([](Candidate& c) { c.repeat_chained = 5; }));
    // The same evidence in a shorter query accounts for more of it.
    EXPECT_LT(at_base, with([](Candidate& c) {
                  c.query_onsets = 80;
                  c.repeat_background = 32;  // the same excess share, 8 / 80
              }));
    // A repeat as good as the alignment leaves nothing beyond it, however much it aligns.
    EXPECT_EQ(with([](Candidate& c) { c.repeat_background = 40; }),
              with([](Candidate& c) { c.repeat_background = 45; }));
    EXPECT_LT(match::Confidence(0, 0, 0, 0), match::kAcceptConfidence);
    for (double value : {-50.0, 0.0, 10.0, 1000.0}) {
        const double confidence = match::Confidence(value, value, value, 100);
        EXPECT_GE(confidence, 0.0);
        EXPECT_LE(confidence, 1.0);
    }
}

// Tracks built on one drum loop, sample for sample, with different tonal parts, and the
// loop at another tempo (4 % slower, within the scales searched) with a tonal part of its
// own: with one of them in the index, an excerpt of another lines up at the loop, most
// of its onsets and many with equal hashes, but as well a bar later: its repeat
// background comes within 10 % of its score, and nothing beyond it is left to tell the
// recording by. Its own excerpt stands out from its repeats by the tonal part. The
// confidence of the wrong ones is far below the threshold, the right one's above it.
TEST(Matcher, TracksSharingALoopAreNotTakenForEachOther) {
    constexpr unsigned kLength = 90 * 11025;
    const auto loop = match_signals::DrumLoop(kLength, 2.4);
    const std::vector<float> tracks[] = {
        match_signals::Mix(loop, match_signals::Tonal(kLength, 11)),
        match_signals::Mix(loop, match_signals::Tonal(kLength, 12)),
        match_signals::Mix(match_signals::DrumLoop(kLength, 2.4 * 1.04),
                           match_signals::Tonal(kLength, 13))};
    for (size_t in_index = 0; in_index < std::size(tracks); ++in_index) {
        match::MatchIndex index;
        index.Add(1, "only", CodesOf(tracks[in_index]));
        index.Prepare();
        for (size_t query = 0; query < std::size(tracks); ++query) {
            SCOPED_TRACE(testing::Message() << "track " << query << " against " << in_index);
            const auto found = index.Query(CodesOf(Excerpt(tracks[query], 30, 30)));
            ASSERT_EQ(found.size(), 1u);
            const Candidate& c = found[0];
            if (query == in_index) {
                EXPECT_GE(c.confidence, match::kAcceptConfidence);
                EXPECT_NEAR(c.offset, 30, 0.1);
                EXPECT_LT(c.repeat_background, 0.8 * c.score);
            } else {
                EXPECT_LT(c.confidence, 0.2);
                EXPECT_GT(c.aligned_onsets, c.query_onsets / 2);  // the loop lines up
                EXPECT_GT(c.repeat_background, 0.9 * c.score);
            }
        }
    }
}

// The coarse search's scales reach a little beyond the deviation (to whole coarse steps):
// in a long query, matches of its first onset with the reference's last one and of its
// last onset with the reference's first imply shifts beyond those the deviation alone
// gives. They are counted in bins like any other (a sanitizer build catches one
// outside), and the true place is found among them.
TEST(Alignment, MatchesAtTheFarEndsOfALongQueryAreCounted) {
    const uint32_t step = static_cast<uint32_t>(0.5 / match::kSecondsPerTick);
    constexpr uint32_t kOnsets = 401;  // 200 s
    constexpr uint32_t kLater = 1000;  // ticks: the reference's time less the query's
    match::TimedQuery query;
    std::vector<uint32_t> times;
    for (uint32_t i = 0; i < kOnsets; ++i) {
        query.onsets.push_back({0, i * step, 0, {}, 1.0});
        times.push_back(i * step + kLater);
    }
    query.first_time = 0;
    query.last_time = (kOnsets - 1) * step;
    query.centre = query.last_time / 2.0;
    std::array<uint32_t, match::kBands + 1> start{};
    for (int b = 1; b <= match::kBands; ++b) start[b] = kOnsets;
    const match::BandTimes ref{times.data(), &start};
    for (const bool far_ends : {false, true}) {
        SCOPED_TRACE(far_ends);
        std::vector<match::Match> matches;
        for (uint32_t q = 0; q < kOnsets; ++q) matches.push_back({q, times[q], true, 0.5f});
        if (far_ends) {
            matches.push_back({0, times.back(), false, 0});
            matches.push_back({kOnsets - 1, times.front(), false, 0});
        }
        match::Aligner aligner(query, 0.05);
        const match::Placement placement = aligner.Place(ref, matches);
        EXPECT_NEAR(placement.scale, 1, 1e-6);
        EXPECT_NEAR(placement.shift, query.centre + kLater, match::kTolerance);
        EXPECT_EQ(placement.alignment.aligned, static_cast<int>(kOnsets));
    }
}

// The profile of shifts gives at every shift what Align gives there: aligned onsets,
// weighted onsets and hash evidence exactly (summed in the same order), the expected
// onsets to rounding; a query reaching past the reference's ends changes the expected
// ones with the shift.
TEST(Alignment, ShiftProfileAgreesWithAlignAtEveryShift) {
    const auto signal = test_signals::Music(40 * 11025, 31);
    const match::CodeSet codes = CodesOf(signal);
    std::vector<uint32_t> times;
    std::vector<std::vector<uint32_t>> hashes;
    std::array<uint32_t, match::kBands + 1> start{};
    match::ForEachTimedOnset(codes, 0, [&](int band, uint32_t ticks, const match::Onset* coded) {
        times.push_back(ticks);
        hashes.emplace_back(coded ? coded->hashes.begin() : nullptr,
                            coded ? coded->hashes.begin() + coded->hash_count : nullptr);
        for (int b = band + 1; b <= match::kBands; ++b) start[b] = times.size();
    });
    const match::BandTimes ref{times.data(), &start};
    const match::TimedQuery query = match::CollectQuery(CodesOf(Excerpt(signal, 5.3, 20)), 0);
    // Every equal hash of a query onset in its band, as the postings would give it.
    std::vector<match::Match> matches;
    for (uint32_t q = 0; q < query.onsets.size(); ++q) {
        const auto& onset = query.onsets[q];
        for (size_t e = start[onset.band]; e < start[onset.band + 1]; ++e) {
            for (int k = 0; k < onset.hash_count; ++k) {
                if (std::find(hashes[e].begin(), hashes[e].end(), onset.hashes[k]) !=
                    hashes[e].end()) {
                    matches.push_back({q, times[e], true, 0.25f + 0.5f * (e % 2)});
                    break;
                }
            }
        }
    }
    match::Aligner aligner(query, 0.05);
    const match::Placement placement = aligner.Place(ref, matches);
    ASSERT_GT(placement.alignment.hashed, 20);
    std::vector<std::vector<match::HashTime>> hash_times(query.onsets.size());
    for (const match::Match& m : matches)
        hash_times[m.query_onset].push_back({m.ref_time, m.rarity});
    constexpr int kReach = 300;  // 6.9 s: past the start of the reference
    const match::ShiftProfile profile =
        aligner.Profile(ref, placement.scale, placement.shift, kReach);
    double expected_change = 0;
    for (int d = -kReach; d <= kReach; ++d) {
        SCOPED_TRACE(d);
        const match::Alignment a =
            match::Align(ref, query.onsets, hash_times, placement.scale,
                         placement.shift + d * match::kTicksPerUnit, query.centre);
        const size_t i = static_cast<size_t>(d + kReach);
        ASSERT_EQ(profile.aligned[i], a.aligned);
        ASSERT_EQ(profile.weighted[i], a.weighted);
        ASSERT_EQ(profile.hash_evidence[i], a.hash_evidence);
        ASSERT_NEAR(profile.weighted_expected[i], a.weighted_expected, 1e-9);
        expected_change = std::max(expected_change, std::fabs(profile.weighted_expected[i] -
                                                              profile.weighted_expected[kReach]));
    }
    EXPECT_GT(expected_change, 0.1);
    EXPECT_EQ(profile.aligned[kReach], placement.alignment.aligned);
}

// The tempo-tolerant keys of a reference played at another tempo, its onsets a few
// ticks off (less than a time unit per interval), are among those the query probes
// while the scale stays within the deviation searched, and none of them once it is far
// outside (with intervals of 200 ticks or more the interval bin is then another one,
// whatever the rounding). Scaled by 1.05 the first interval (207 ticks) crosses a bin
// edge that it does not reach a unit longer, scaled by 0.95 the third triple's (500
// ticks) one that it does not reach a unit shorter; the jitter takes both ratios across
// an edge.
TEST(TempoKeys, ReferenceKeysWithinTheScalesSearchedAreProbed) {
    const uint32_t times[] = {1000, 1207, 1500, 1750, 2150, 2400};
    const int jitter[] = {0, -3, 0, -3, 0, -3};
    constexpr int kBand = 2;
    std::vector<match::QueryOnset> query;
    for (uint32_t t : times) query.push_back({kBand, t, 0, {}, 1.0});
    const auto probed = match::QueryRatioKeys(query, 0.05);
    ASSERT_EQ(probed.size(), query.size());
    const struct {
        double scale;
        bool found;
    } cases[] = {{0.95, true}, {0.98, true}, {1.0, true},  {1.02, true},
                 {1.05, true}, {0.8, false}, {1.25, false}};
    for (const auto& c : cases) {
        for (int off : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << "scale " << c.scale << (off ? " with" : " without") << " jitter");
            std::vector<uint32_t> scaled;
            for (size_t e = 0; e < std::size(times); ++e)
                scaled.push_back(static_cast<uint32_t>(std::lround(times[e] * c.scale)) +
                                 off * jitter[e]);
            std::array<uint32_t, match::kBands + 1> start{};
            for (int b = kBand + 1; b <= match::kBands; ++b) start[b] = scaled.size();
            const auto keys = match::ReferenceRatioKeys({scaled.data(), &start});
            ASSERT_EQ(keys.size(), match::kRatioKeysPerOnset * scaled.size());
            // The first onset has all four keys; the last has none (no onsets after it).
            for (int t = 0; t < match::kRatioKeysPerOnset; ++t) {
                const uint32_t key = keys[t];
                ASSERT_NE(key, match::kNoRatioKey);
                EXPECT_LT(key, match::kRatioKeys);
                EXPECT_EQ(std::binary_search(probed[0].begin(), probed[0].end(), key), c.found)
                    << "triple " << t;
                EXPECT_EQ(keys[keys.size() - 1 - t], match::kNoRatioKey);
            }
        }
    }
}

// Every entry lands under its key in the order offered, across the builder's batches;
// a query onset votes once for a reference however many of its keys the reference has.
TEST(Postings, BuildsListsInOrderAndCountsAVotePerOnset) {
    constexpr uint32_t kKeys = 11;
    std::vector<std::pair<uint32_t, uint64_t>> offered;
    for (uint32_t i = 0; i < 300; ++i)
        offered.push_back({i * 37 % kKeys, match::PostingEntry(i % 3, i)});
    match::Postings lists;
    match::PostingsBuilder builder(lists, kKeys);
    for (const auto& o : offered) builder.Count(o.first);
    builder.Start();
    for (const auto& o : offered) builder.Place(o.first, o.second);
    builder.Finish();
    ASSERT_EQ(lists.entries.size(), offered.size());
    for (uint32_t key = 0; key < kKeys; ++key) {
        std::vector<uint64_t> want;
        for (const auto& o : offered)
            if (o.first == key) want.push_back(o.second);
        EXPECT_EQ(std::vector<uint64_t>(lists.begin(key), lists.end(key)), want) << key;
    }

    // Reference 0 has key 1 twice and key 2, reference 1 has key 2, reference 2 key 3.
    match::Postings small;
    match::PostingsBuilder make(small, 4);
    const std::pair<uint32_t, uint64_t> entries[] = {{1, match::PostingEntry(0, 10)},
                                                     {1, match::PostingEntry(0, 20)},
                                                     {2, match::PostingEntry(1, 5)},
                                                     {2, match::PostingEntry(0, 30)},
                                                     {3, match::PostingEntry(2, 7)}};
    for (const auto& e : entries) make.Count(e.first);
    make.Start();
    for (const auto& e : entries) make.Place(e.first, e.second);
    make.Finish();
    const std::vector<std::vector<uint32_t>> keys = {{1, 2}, {0}, {2}, {1}};
    const match::Votes votes =
        match::CountVotes(small, 3, static_cast<uint32_t>(keys.size()),
                          [&](uint32_t q) -> const std::vector<uint32_t>& { return keys[q]; });
    EXPECT_EQ(votes.hits, (std::vector<uint32_t>{3, 2, 0}));
    EXPECT_EQ(votes.touched, (std::vector<uint32_t>{0, 1}));
}

// Every index runs once whatever the number of threads; a failure is thrown again by
// ParallelFor once the threads have stopped.
TEST(ParallelFor, RunsEveryIndexOnceAndRethrowsAFailure) {
    for (unsigned threads : {1u, 3u, 8u}) {
        for (size_t n : {0u, 1u, 200u}) {
            std::vector<std::atomic<int>> runs(n);
            match::ParallelFor(n, threads, [&](size_t i) { ++runs[i]; });
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << threads << " " << n << " " << i;
        }
        std::atomic<int> calls{0};
        EXPECT_THROW(match::ParallelFor(200, threads,
                                        [&](size_t i) {
                                            ++calls;
                                            if (i % 50 == 7) throw std::runtime_error("failed");
                                        }),
                     std::runtime_error)
            << threads;
        EXPECT_LE(calls, 200);
    }
}

}  // namespace
