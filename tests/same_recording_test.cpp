// References that hold the same recording: a copy coded anew (filtered and with faint
// noise) is the same recording; tracks that only share a loop are not.
#include "match/same_recording.h"

#include <gtest/gtest.h>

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

}  // namespace
