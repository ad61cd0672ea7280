// References that hold the same recording: exact copies, an excerpt of a reference
// added as a reference of its own, and a copy coded anew (filtered and with faint
// noise) are one recording, reported together with the best of them, and not rivals;
// tracks that only share a loop are not. An index that holds every reference twice
// identifies as the index with one copy of each.
#include "match/same_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "match/matcher.h"
#include "match_signals.h"

namespace {

using match::Candidate;
using match_signals::CodesOf;
using match_signals::Excerpt;

constexpr unsigned kSeconds = 60;

class SameRecordingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signals_ = new std::vector<std::vector<float>>;
        for (uint32_t seed : {201u, 202u, 203u, 204u, 205u, 206u})
            signals_->push_back(test_signals::Music(kSeconds * 11025, seed));
    }
    static void TearDownTestSuite() { delete signals_; }
    static const std::vector<float>& Signal(int i) { return (*signals_)[i]; }
    static std::vector<std::vector<float>>* signals_;
};
std::vector<std::vector<float>>* SameRecordingTest::signals_ = nullptr;

// The kinds of copies, each as the codes of a reference and its start offset.
struct Copy {
    const char* what;
    match::CodeSet codes;
    double start;
    double offset;  // where the copy starts in the original, seconds
};

std::vector<Copy> CopiesOf(const std::vector<float>& signal) {
    const std::vector<float> excerpt = Excerpt(signal, 17, 30);
    return {{"exact copy", CodesOf(signal), 0, 0},
            {"excerpt", match::ParseCodeString(match_signals::CodeStringOf(excerpt, 17)), 17, 17},
            {"recoded copy", CodesOf(match_signals::Recoded(signal)), 0, 0}};
}

// With a copy in the index beside the original, a query of the original's excerpt
// finds one recording: the better of the two, the other in its same_recording; the
// rival and the confidence are those of the index without the copy (within what the
// commoner hashes of two copies take from the score).
TEST_F(SameRecordingTest, CopiesAreOneRecordingReportedTogether) {
    match::MatchIndex alone;
    for (int r = 0; r < 6; ++r) alone.Add(r + 1, "ref" + std::to_string(r), CodesOf(Signal(r)));
    alone.Prepare();
    const auto query = CodesOf(Excerpt(Signal(2), 20, 20));
    const auto without = alone.Query(query);
    ASSERT_GE(without.size(), 2u);
    ASSERT_EQ(without[0].id, 3);
    for (const Copy& copy : CopiesOf(Signal(2))) {
        SCOPED_TRACE(copy.what);
        match::MatchIndex index;
        for (int r = 0; r < 6; ++r) index.Add(r + 1, "ref" + std::to_string(r), CodesOf(Signal(r)));
        index.Add(10, "copy", copy.codes, copy.start);
        index.Prepare();
        const auto found = index.Query(query);
        ASSERT_FALSE(found.empty());
        const Candidate& top = found[0];
        ASSERT_TRUE(top.id == 3 || top.id == 10) << top.name;
        ASSERT_EQ(top.same_recording.size(), 1u);
        const match::SameRecordingReference& other = top.same_recording[0];
        EXPECT_EQ(other.id, top.id == 3 ? 10 : 3);
        EXPECT_LE(other.score, top.score);
        EXPECT_GT(other.shared, match::kSameRecordingShare);
        EXPECT_NEAR(other.offset, 20, 0.1);
        EXPECT_GE(top.confidence, match::kAcceptConfidence);
        // The rival is the best other recording, as without the copy.
        EXPECT_EQ(top.rival.id, without[0].rival.id);
        EXPECT_NEAR(top.confidence, without[0].confidence, 0.02);
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_NE(found[i].id, 3);
            EXPECT_NE(found[i].id, 10);
        }
        // Asked apart, the two are each other's rival, and the first is less sure.
        match::MatchOptions apart;
        apart.group_same_recordings = false;
        const auto rivals = index.Query(query, apart);
        ASSERT_GE(rivals.size(), 2u);
        EXPECT_EQ(rivals[0].rival.id, other.id);
        EXPECT_LT(rivals[0].confidence, top.confidence);
    }
}

// The check when a reference is added: each kind of copy finds its original (and the
// original each copy), with where it starts in it; a recording that shares a loop with
// one in the index, an unrelated one, or one that plays the first half of a reference and
// goes on with other music, finds nothing.
TEST_F(SameRecordingTest, TheCheckOnAddingFindsCopiesOnly) {
    match::MatchIndex index;
    for (int r = 0; r < 4; ++r) index.Add(r + 1, "ref" + std::to_string(r), CodesOf(Signal(r)));
    constexpr unsigned kLength = 90 * 11025;
    const auto loop = match_signals::DrumLoop(kLength, 2.4);
    index.Add(9, "loop track",
              CodesOf(match_signals::Mix(loop, match_signals::Tonal(kLength, 11))));
    index.Prepare();
    for (const Copy& copy : CopiesOf(Signal(1))) {
        SCOPED_TRACE(copy.what);
        const auto same = index.SameRecordings(copy.codes, copy.start);
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(same[0].id, 2);
        EXPECT_NEAR(same[0].offset, copy.offset, 0.1);
        EXPECT_GT(same[0].shared, match::kSameRecordingShare);
    }
    // And the other way round: the original added to an index that holds its excerpt.
    match::MatchIndex excerpts;
    const Copy excerpt = CopiesOf(Signal(1))[1];
    excerpts.Add(7, "excerpt", excerpt.codes, excerpt.start);
    excerpts.Prepare();
    const auto whole = excerpts.SameRecordings(CodesOf(Signal(1)));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].id, 7);
    EXPECT_NEAR(whole[0].offset, 0, 0.1);
    EXPECT_TRUE(index.SameRecordings(CodesOf(Signal(5))).empty());
    std::vector<float> half = Signal(1);
    const std::vector<float>& other = Signal(5);
    std::copy(other.begin() + half.size() / 2, other.begin() + half.size(),
              half.begin() + half.size() / 2);
    EXPECT_TRUE(index.SameRecordings(CodesOf(half)).empty());
    EXPECT_TRUE(
        index.SameRecordings(CodesOf(match_signals::Mix(loop, match_signals::Tonal(kLength, 12))))
            .empty());
}

// Compared onset by onset: a copy pairs most onsets with an equal hash, at the delta
// found even when the one given is a few ticks off (the low-pass delays it a little),
// and far fewer anywhere else; the loop tracks pair their loop's onsets, many with equal
// hashes, but about as many a bar later; a stretch where one has no onsets tells nothing.
TEST_F(SameRecordingTest, ComparisonPairsOnsetsOfTheSameRecording) {
    struct Recording {
        std::vector<uint32_t> times, hashes;
        std::vector<uint8_t> counts;
        std::array<uint32_t, match::kBands + 1> start{};
        match::RecordingOnsets View() const {
            return {{times.data(), &start}, hashes.data(), counts.data()};
        }
    };
    auto make = [](const match::CodeSet& codes, double start_seconds) {
        Recording r;
        match::ForEachTimedOnset(codes, start_seconds,
                                 [&](int band, uint32_t ticks, const match::Onset* coded) {
                                     r.times.push_back(ticks);
                                     r.counts.push_back(coded ? coded->hash_count : 0);
                                     for (int k = 0; coded && k < coded->hash_count; ++k)
                                         r.hashes.push_back(coded->hashes[k]);
                                     for (int b = band + 1; b <= match::kBands; ++b)
                                         r.start[b] = r.times.size();
                                 });
        return r;
    };
    const double tick = match::kSecondsPerTick;
    const Recording original = make(CodesOf(Signal(0)), 0);
    const Recording recoded = make(CodesOf(match_signals::Recoded(Signal(0))), 0);
    const auto copy = match::CompareRecordings(original.View(), recoded.View(), 5, 0, 50 / tick);
    EXPECT_TRUE(copy.same);
    EXPECT_NEAR(copy.delta, 0, 4);
    EXPECT_GT(copy.HashShare(), 0.5);
    EXPECT_GT(copy.onsets_a, 100);
    EXPECT_LT(copy.repeat_hash_paired, copy.hash_paired / 2);

    constexpr unsigned kLength = 90 * 11025;
    const auto loop = match_signals::DrumLoop(kLength, 2.4);
    const Recording a =
        make(CodesOf(match_signals::Mix(loop, match_signals::Tonal(kLength, 11))), 0);
    const Recording b =
        make(CodesOf(match_signals::Mix(loop, match_signals::Tonal(kLength, 12))), 0);
    const auto shared = match::CompareRecordings(a.View(), b.View(), 0, 10 / tick, 80 / tick);
    EXPECT_FALSE(shared.same);
    EXPECT_GT(shared.paired, shared.onsets_a / 3);  // the loop's onsets pair
    EXPECT_GT(shared.repeat_hash_paired, 0.8 * shared.hash_paired);

    const auto empty =
        match::CompareRecordings(original.View(), recoded.View(), 0, 200 / tick, 300 / tick);
    EXPECT_FALSE(empty.same);
    EXPECT_EQ(empty.onsets_a, 0);
}

// Every reference twice, under two names, identifies as every reference once: the same
// recording first for every query, accepted or not alike, the copy beside it.
TEST_F(SameRecordingTest, AnIndexOfEveryReferenceTwiceIdentifiesAsOnce) {
    match::MatchIndex once, twice;
    for (int r = 0; r < 6; ++r) {
        const auto codes = CodesOf(Signal(r));
        once.Add(r + 1, "ref" + std::to_string(r), codes);
        twice.Add(r + 1, "ref" + std::to_string(r), codes);
        twice.Add(r + 101, "ref" + std::to_string(r) + " again", codes);
    }
    once.Prepare();
    twice.Prepare();
    const auto unknown = test_signals::Music(30 * 11025, 777);
    const std::vector<match::CodeSet> queries = {
        CodesOf(Excerpt(Signal(0), 3, 20)),
        CodesOf(Excerpt(Signal(2), 31, 15)),
        CodesOf(Excerpt(Signal(4), 10, 25, 1.03)),
        CodesOf(Excerpt(Signal(5), 20, 20, 0.97)),
        CodesOf(match_signals::Recoded(Excerpt(Signal(1), 12, 20))),
        CodesOf(Excerpt(unknown, 2, 25))};
    for (size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE(q);
        const auto one = once.Query(queries[q]);
        const auto two = twice.Query(queries[q]);
        ASSERT_FALSE(one.empty());
        ASSERT_FALSE(two.empty());
        EXPECT_EQ(two[0].id % 100, one[0].id);
        EXPECT_EQ(two[0].confidence >= match::kAcceptConfidence,
                  one[0].confidence >= match::kAcceptConfidence);
        EXPECT_NEAR(two[0].confidence, one[0].confidence, 0.05);
        if (one[0].confidence >= match::kAcceptConfidence) {
            ASSERT_EQ(two[0].same_recording.size(), 1u);
            EXPECT_EQ(two[0].same_recording[0].id % 100, one[0].id);
        }
    }
}

}  // namespace
