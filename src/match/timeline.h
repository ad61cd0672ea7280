// Timeline: what plays when in a long recording (a broadcast, a mix), from the answers
// of the index to overlapping windows of it. The recording is fingerprinted once; each
// window is the onsets of one stretch of it (WindowCodes), identified on its own; the
// windows that agree on a reference and on where in it they lie are merged into one
// segment (BuildTimeline), and what no segment covers is left unidentified.
#ifndef QUORVEL_MATCH_TIMELINE_H
#define QUORVEL_MATCH_TIMELINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "match/code_parser.h"

namespace match {

// The codes of the onsets whose time units lie in [first_unit, end_unit), as the code
// string of those onsets alone would hold them: in each band the last two are its ends
// (no codes), the one before keeps 1 hash and the one before that 3. Nothing of the
// window then reaches past its end. code_count counts the codes kept.
CodeSet WindowCodes(const CodeSet& codes, uint32_t first_unit, uint32_t end_unit);

// The answer to one window of the recording.
struct WindowMatch {
    double start = 0;  // seconds of the recording
    double end = 0;
    bool accepted = false;  // its best candidate's confidence reached the threshold
    // That candidate (meaningful when accepted).
    int64_t id = 0;
    std::string name;
    double confidence = 0;
    double reference_start = 0;  // seconds of the reference at the window's start
    double scale = 1;            // reference time / recording time
    // How much of the reference it holds (aligned onsets less those expected by chance,
    // for one): of a window that holds part of it, about that share of a whole one's.
    double evidence = 0;
};

struct TimelineOptions {
    // Two windows of one reference belong to one playing of it when the reference time
    // the earlier one predicts for the later one's start is off by at most this (s).
    double offset_tolerance = 1.0;
    // A run of fewer agreeing windows is taken for a chance answer and dropped (in a
    // recording of fewer windows, a run of less than all of them).
    int min_windows = 2;
    // A stretch between segments shorter than this (s) is the uncertainty of their
    // boundaries, shared between them, rather than an unidentified segment. Two runs
    // of windows one step apart leave a gap of a step between their middles, so this
    // is best 1.5 steps.
    double min_gap = 7.5;
};

// One stretch of the timeline.
struct Segment {
    double start = 0;
    double end = 0;
    bool identified = false;
    // For an identified segment: its reference, the best confidence of its windows, the
    // reference time at the segment's start and the time scale (from that best window),
    // and the number of its windows that were accepted.
    int64_t id = 0;
    std::string name;
    double confidence = 0;
    double reference_start = 0;
    double scale = 1;
    int windows = 0;
};

// The timeline of the recording from begin to end seconds, from its windows in order of
// their start, all of one length. Accepted windows that follow each other (rejected
// ones between them do not count) and agree on the reference and its time make a run;
// runs of fewer than min_windows are dropped, and neighbouring runs that then agree
// are joined (the reference kept playing while it was not recognised). A window is
// boundary is placed by the windows over it that agree with the run, accepted or not:
// the share of such a window that is the reference is taken to be its evidence over
// the median of the run's, and puts the boundary that far from the window's end
// (at a start) or its start (at an end); the median of those places. Without such
// windows (a run of fewer than 3, or a boundary no window straddles) the boundary is at
// the middle of the run's first or last window, or at the recording's start or end when
// that window is the recording's first or last. The segments cover [begin, end) in
// order, without overlap; unidentified ones fill the gaps of at least min_gap.
std::vector<Segment> BuildTimeline(const std::vector<WindowMatch>& windows, double begin,
                                   double end, const TimelineOptions& options = {});

}  // namespace match

#endif
