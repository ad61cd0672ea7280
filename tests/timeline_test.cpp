// The timeline of a long recording from the answers to its windows: runs of agreeing
// windows merged into segments, chance answers dropped, boundaries placed, gaps left
// unidentified; and the codes of one window cut out of a recording's.
#include "match/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "match/onset_timing.h"

namespace {

using match::BuildTimeline;
using match::Segment;
using match::WindowMatch;

constexpr double kWindow = 20, kStep = 5;

// Windows of 20 s every 5 s, one per play: ref '-' for a window with no candidate,
// otherwise the candidate is reference ref (id 1 for 'A', ...) playing from reference
// time 0 at recording time origin, with that much evidence, and accepted or not.
struct Play {
    char ref;
    double origin;
    double evidence = 100;
    bool accepted = true;
};

std::vector<WindowMatch> Windows(const std::vector<Play>& plays) {
    std::vector<WindowMatch> windows;
    for (size_t w = 0; w < plays.size(); ++w) {
        WindowMatch m;
        m.start = w * kStep;
        m.end = m.start + kWindow;
        if (plays[w].ref != '-') {
            m.accepted = plays[w].accepted;
            m.id = plays[w].ref - 'A' + 1;
            m.name = std::string(1, plays[w].ref);
            m.confidence = 0.9;
            m.reference_start = m.start - plays[w].origin;
            m.evidence = plays[w].evidence;
        }
        windows.push_back(m);
    }
    return windows;
}

struct Expected {
    double start, end;
    int64_t id;     // 0: unidentified
    double origin;  // of an identified one: recording time of its reference's time 0
};

struct Case {
    const char* what;
    std::vector<Play> plays;
    std::vector<Expected> segments;
};

TEST(Timeline, MergesAgreeingWindowsIntoSegments) {
    const Play a{'A', 0}, b{'B', 40}, none{'-', 0};
    const std::vector<Case> cases = {
        {"two references with an unknown stretch between them",
         {a, a, a, a, a, a, none, none, none, none, none, b, b, b, b, b, b},
         // 17 windows cover [0, 100); A's last window is [25, 45), B's first [55, 75).
         {{0, 35, 1, 0}, {35, 65, 0, 0}, {65, 100, 2, 40}}},
        {"a lone window of another reference inside a run is dropped and the run joined",
         {a, a, a, {'B', 3}, a, a, a},
         {{0, 50, 1, 0}}},
        {"windows not recognised inside a run that keeps its offset are bridged",
         {a, a, none, none, {'A', 0, 100, false}, a, a},
         {{0, 50, 1, 0}}},
        {"the same reference jumping to another place in it makes two segments; the gap "
         "of a step between them is shared",
         {a, a, a, a, {'A', 12}, {'A', 12}, {'A', 12}, {'A', 12}},
         {{0, 27.5, 1, 0}, {27.5, 55, 1, 12}}},
        {"a lone accepted window is no segment", {none, none, a, none, none}, {{0, 40, 0, 0}}},
        {"the evidence of the windows over an end places it",
         // A ends at 35: the windows from [20, 40) on hold 3/4, 1/2, 1/4 of it.
         {a, a, a, a, {'A', 0, 75}, {'A', 0, 50}, {'A', 0, 25}, none, none, none, none},
         {{0, 35, 1, 0}, {35, 70, 0, 0}}},
        {"and over a start, with a window that agrees though it was not accepted",
         // A starts at 30: [15, 35) holds 1/4 of it, [20, 40) 1/2, [25, 45) 3/4.
         {none,
          none,
          none,
          {'A', 30, 25, false},
          {'A', 30, 50},
          {'A', 30, 75},
          {'A', 30},
          {'A', 30},
          {'A', 30}},
         {{0, 30, 0, 0}, {30, 60, 1, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<WindowMatch> windows = Windows(c.plays);
        const std::vector<Segment> segments = BuildTimeline(windows, 0, windows.back().end);
        ASSERT_EQ(segments.size(), c.segments.size());
        for (size_t s = 0; s < segments.size(); ++s) {
            SCOPED_TRACE(s);
            EXPECT_NEAR(segments[s].start, c.segments[s].start, 1e-9);
            EXPECT_NEAR(segments[s].end, c.segments[s].end, 1e-9);
            EXPECT_EQ(segments[s].identified, c.segments[s].id != 0);
            if (c.segments[s].id == 0) continue;
            EXPECT_EQ(segments[s].id, c.segments[s].id);
            // The reference time at the segment's start follows the windows' offset.
            EXPECT_NEAR(segments[s].start - segments[s].reference_start, c.segments[s].origin,
                        1e-9);
        }
    }
}

TEST(Timeline, SegmentCountsItsWindowsAndKeepsItsBestConfidence) {
    std::vector<WindowMatch> windows = Windows({{'A', 0}, {'A', 0}, {'-', 0}, {'A', 0}});
    windows[1].confidence = 0.97;
    windows[1].scale = 1.01;
    const std::vector<Segment> segments = BuildTimeline(windows, 0, 35);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].windows, 3);
    EXPECT_DOUBLE_EQ(segments[0].confidence, 0.97);
    EXPECT_DOUBLE_EQ(segments[0].scale, 1.01);
    EXPECT_EQ(segments[0].name, "A");
}

// A recording shorter than a window is one window: it needs no other to agree with.
TEST(Timeline, RecordingOfOneWindowNeedsOnlyIt) {
    std::vector<WindowMatch> windows = Windows({{'A', 0}});
    windows[0].end = 12;
    match::TimelineOptions options;
    options.min_windows = 3;
    const std::vector<Segment> one = BuildTimeline(windows, 0, 12, options);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].identified);
    EXPECT_EQ(one[0].start, 0);
    EXPECT_EQ(one[0].end, 12);
    windows[0].accepted = false;
    const std::vector<Segment> none = BuildTimeline(windows, 0, 12, options);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0].identified);
}

TEST(Timeline, NoWindowsGiveOneUnidentifiedSegment) {
    const std::vector<Segment> segments = BuildTimeline({}, 3, 50);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FALSE(segments[0].identified);
    EXPECT_EQ(segments[0].start, 3);
    EXPECT_EQ(segments[0].end, 50);
}

// The codes the code hashing stage makes of these onset frames (one row per band), and
// the quantized time of every onset.
struct Hashed {
    match::CodeSet codes;
    std::vector<std::vector<uint32_t>> times;
};

Hashed Hash(const std::vector<std::vector<unsigned int>>& frames) {
    size_t widest = 1;
    for (const auto& band : frames) widest = std::max(widest, band.size());
    matrix_u onsets(match::kBands, widest);
    std::vector<unsigned int> counts(match::kBands);
    Fingerprint fingerprint(nullptr, 0);
    Hashed hashed;
    for (int b = 0; b < match::kBands; ++b) {
        counts[b] = static_cast<unsigned int>(frames[b].size());
        hashed.times.emplace_back();
        for (size_t e = 0; e < frames[b].size(); ++e) {
            onsets(b, e) = frames[b][e];
            hashed.times[b].push_back(fingerprint.quantized_time_for_frame_absolute(frames[b][e]));
        }
    }
    fingerprint.ComputeCodes(onsets, counts.data());
    hashed.codes = match::GroupCodes(fingerprint.Codes());
    return hashed;
}

// A window holds the codes that the code string of its onsets alone would: the onsets
// with codes of [first, end), of which the last two of each band become its ends, so that
// nothing it holds, and no end the onset timing finds, lies past the window. Bands of a
// few onsets up to dozens, a window that cuts a band, one that holds all of a band's
// codes (its own ends lie past the window and are not kept), and one that holds 2 or
// fewer onsets of a band (no codes).
TEST(Timeline, WindowCodesAreTheCodesOfTheWindowsOnsetsAlone) {
    std::mt19937 random(5);
    std::uniform_int_distribution<unsigned int> gap(20, 400);
    std::vector<std::vector<unsigned int>> frames(match::kBands);
    const int counts[match::kBands] = {40, 25, 12, 6, 3, 60, 2, 30};
    for (int b = 0; b < match::kBands; ++b) {
        unsigned int frame = gap(random);
        for (int e = 0; e < counts[b]; ++e, frame += gap(random)) frames[b].push_back(frame);
    }
    const Hashed whole = Hash(frames);
    const std::vector<std::pair<uint32_t, uint32_t>> spans = {
        {0, 400}, {150, 600}, {300, 320}, {500, 5000}, {0, 5000}};
    for (const auto& [first, end] : spans) {
        SCOPED_TRACE("window [" + std::to_string(first) + ", " + std::to_string(end) + ")");
        std::vector<std::vector<unsigned int>> inside(match::kBands);
        for (int b = 0; b < match::kBands; ++b) {
            const size_t coded = whole.codes.bands[b].size();
            for (size_t e = 0; e < coded; ++e) {
                if (whole.times[b][e] >= first && whole.times[b][e] < end)
                    inside[b].push_back(frames[b][e]);
            }
        }
        const match::CodeSet expected = Hash(inside).codes;
        const match::CodeSet window = match::WindowCodes(whole.codes, first, end);
        EXPECT_EQ(window.code_count, expected.code_count);
        const auto timing = match::TimeOnsets(window);
        for (int b = 0; b < match::kBands; ++b) {
            ASSERT_EQ(window.bands[b].size(), expected.bands[b].size()) << "band " << b;
            for (size_t e = 0; e < window.bands[b].size(); ++e) {
                const match::Onset &got = window.bands[b][e], &want = expected.bands[b][e];
                EXPECT_EQ(got.time, want.time) << "band " << b << " onset " << e;
                EXPECT_EQ(got.hash_count, want.hash_count) << "band " << b << " onset " << e;
                EXPECT_EQ(got.hashes, want.hashes) << "band " << b << " onset " << e;
            }
            for (uint32_t time : timing[b].ends) {
                EXPECT_GE(time + 1, first) << "band " << b;
                EXPECT_LT(time, end) << "band " << b;
            }
        }
    }
}

}  // namespace
