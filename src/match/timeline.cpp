#include "match/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace match {

CodeSet WindowCodes(const CodeSet& codes, uint32_t first_unit, uint32_t end_unit) {
    CodeSet window;
    for (int b = 0; b < kBands; ++b) {
        const std::vector<Onset>& band = codes.bands[b];
        const auto from =
            std::lower_bound(band.begin(), band.end(), first_unit,
                             [](const Onset& onset, uint32_t unit) { return onset.time < unit; });
        const auto to =
            std::lower_bound(from, band.end(), end_unit,
                             [](const Onset& onset, uint32_t unit) { return onset.time < unit; });
        // As the code string of these onsets alone: the last two of the band carry no
        // codes (their times come back from the intervals that lead to them), the one
        // before hashes only the pair that reaches them, the one before that the three.
        // The band then ends inside the window: all 6 codes of the last onsets would end
        // it at the two onsets that follow the window, and those would add about two
        // onsets a band of whatever plays just after it (a boundary's windows would seem
        // to hold that much more of the next track).
        std::vector<Onset>& kept = window.bands[b];
        kept.assign(from, to);
        kept.resize(kept.size() >= 2 ? kept.size() - 2 : 0);
        // The codes past those hashes are the band's filler codes, as in a code string.
        auto end_with = [&](Onset& onset, int hashes) {
            onset.hash_count = std::min(onset.hash_count, hashes);
            for (int k = onset.hash_count; k < kCodesPerOnset; ++k)
                onset.hashes[k] = kFillerHash[b];
        };
        if (!kept.empty()) end_with(kept.back(), 1);
        if (kept.size() >= 2) end_with(kept[kept.size() - 2], 3);
        window.code_count += static_cast<int>(kept.size()) * kCodesPerOnset;
    }
    return window;
}

namespace {

// Accepted windows in a row that agree: indexes into the windows.
struct Run {
    std::vector<size_t> members;
};

// Whether window b continues the playing of the reference that window a found.
bool Agree(const WindowMatch& a, const WindowMatch& b, double tolerance) {
    if (a.id != b.id) return false;
    const double predicted = a.reference_start + a.scale * (b.start - a.start);
    return std::fabs(predicted - b.reference_start) <= tolerance;
}

// A window whose aligned onsets are less than this share of the run's median straddles
// one of the run's boundaries.
constexpr double kStraddling = 0.85;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The boundary of the run at its start (at_end false) or its end, placed by the windows
// that straddle it; false when there are none. Only windows that end by limit (at the
// start) or start from limit (at the end) count: a window that reaches the other
// boundary holds less of the reference because of that one.
bool PlaceBoundary(const std::vector<WindowMatch>& windows, const std::vector<size_t>& members,
                   bool at_end, double limit, double tolerance, double& boundary) {
    if (members.size() < 3) return false;
    std::vector<double> evidence;
    for (size_t w : members) evidence.push_back(windows[w].evidence);
    const double typical = Median(evidence);
    if (typical <= 0) return false;
    const WindowMatch& edge = windows[at_end ? members.back() : members.front()];
    // The run's windows over the edge window's span, and beyond it those that agree.
    std::vector<size_t> over;
    for (size_t w : members) {
        if (windows[w].start < edge.end && windows[w].end > edge.start) over.push_back(w);
    }
    if (at_end) {
        for (size_t w = members.back() + 1; w < windows.size() && windows[w].start < edge.end;
             ++w) {
            if (Agree(edge, windows[w], tolerance)) over.push_back(w);
        }
    } else {
        for (size_t w = members.front(); w-- > 0 && windows[w].end > edge.start;) {
            if (Agree(windows[w], edge, tolerance)) over.push_back(w);
        }
    }
    std::vector<double> places;
    for (size_t w : over) {
        const WindowMatch& window = windows[w];
        if (at_end ? window.start < limit : window.end > limit) continue;
        const double share = std::max(0.0, window.evidence) / typical;
        if (share >= kStraddling) continue;
        const double span = share * (window.end - window.start);
        places.push_back(at_end ? window.start + span : window.end - span);
    }
    if (places.empty()) return false;
    boundary = Median(places);
    return true;
}

Segment Unidentified(double start, double end) {
    Segment gap;
    gap.start = start;
    gap.end = end;
    return gap;
}

}  // namespace

std::vector<Segment> BuildTimeline(const std::vector<WindowMatch>& windows, double begin,
                                   double end, const TimelineOptions& options) {
    // Runs of accepted windows that agree, broken by any accepted window that does not.
    std::vector<Run> runs;
    for (size_t w = 0; w < windows.size(); ++w) {
        if (!windows[w].accepted) continue;
        if (runs.empty() ||
            !Agree(windows[runs.back().members.back()], windows[w], options.offset_tolerance)) {
            runs.emplace_back();
        }
        runs.back().members.push_back(w);
    }
    // Chance answers dropped; what they interrupted joined again.
    std::vector<Run> kept;
    for (Run& run : runs) {
        // A recording of fewer windows than that needs them all.
        if (run.members.size() < std::min<size_t>(options.min_windows, windows.size())) continue;
        if (!kept.empty() && Agree(windows[kept.back().members.back()], windows[run.members[0]],
                                   options.offset_tolerance)) {
            kept.back().members.insert(kept.back().members.end(), run.members.begin(),
                                       run.members.end());
        } else {
            kept.push_back(std::move(run));
        }
    }

    std::vector<Segment> found;
    for (const Run& run : kept) {
        const WindowMatch& first = windows[run.members.front()];
        const WindowMatch& last = windows[run.members.back()];
        Segment segment;
        segment.identified = true;
        if (!PlaceBoundary(windows, run.members, false, 0.5 * (last.start + last.end),
                           options.offset_tolerance, segment.start)) {
            segment.start = run.members.front() == 0 ? begin : 0.5 * (first.start + first.end);
        }
        if (!PlaceBoundary(windows, run.members, true, segment.start, options.offset_tolerance,
                           segment.end)) {
            segment.end =
                run.members.back() + 1 == windows.size() ? end : 0.5 * (last.start + last.end);
        }
        size_t best = run.members.front();
        for (size_t w : run.members) {
            if (windows[w].confidence > windows[best].confidence) best = w;
        }
        const WindowMatch& top = windows[best];
        // Never before the recording time at which the reference itself starts.
        if (top.scale > 0) {
            segment.start = std::max(segment.start, top.start - top.reference_start / top.scale);
        }
        segment.start = std::max(begin, std::min(segment.start, end));
        segment.end = std::max(segment.start, std::min(segment.end, end));
        segment.id = top.id;
        segment.name = top.name;
        segment.confidence = top.confidence;
        segment.scale = top.scale;
        segment.reference_start = top.reference_start + top.scale * (segment.start - top.start);
        segment.windows = static_cast<int>(run.members.size());
        found.push_back(segment);
    }
    for (size_t s = 1; s < found.size(); ++s) {
        found[s].start = std::max(found[s].start, found[s - 1].end);
        found[s].end = std::max(found[s].end, found[s].start);
    }

    // The gaps: short ones shared by their neighbours (or given to the one segment next
    // to the recording's start or end), the others unidentified.
    std::vector<Segment> timeline;
    double covered = begin;
    for (size_t s = 0; s <= found.size(); ++s) {
        const double next = s < found.size() ? found[s].start : end;
        const double gap = next - covered;
        if (gap >= options.min_gap || (found.empty() && gap > 0)) {
            timeline.push_back(Unidentified(covered, next));
        } else if (gap > 0) {
            const double middle = s == 0 ? begin : s == found.size() ? end : covered + 0.5 * gap;
            if (!timeline.empty()) timeline.back().end = middle;
            if (s < found.size()) {
                Segment& segment = found[s];
                segment.reference_start -= segment.scale * (segment.start - middle);
                segment.start = middle;
            }
        }
        if (s == found.size()) break;
        timeline.push_back(found[s]);
        covered = found[s].end;
    }
    return timeline;
}

}  // namespace match
