// monitor: the timeline of a long recording (a broadcast, a mix), what plays when, as
// JSON lines: the recording is fingerprinted once, overlapping windows of its onsets are
// identified against the index, and the windows that agree are merged into segments
// (match/timeline.h).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "job/code_records.h"
#include "job/codegen_file.h"
#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "match/parallel_for.h"
#include "match/timeline.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel monitor [--window S] [--step S] [--threshold T] INDEX FILE|CODE|-\n"
    "                                            the timeline of a long recording\n";

const char kHelp[] =
    "monitor: what plays when in one long recording (an audio file, a code string, or\n"
    "the one JSON record on standard input). It is fingerprinted once, and windows of\n"
    "its onsets --window S seconds long (default 20), from 5 to 600, one every --step\n"
    "S seconds (default 2.5), from 0.5 to the window, are identified against the index;\n"
    "a window counts when its best match's confidence is at least --threshold T, from\n"
    "0 to 1 (default 0.5). Windows that agree on the reference and on where in it they\n"
    "are make one segment, which may go on past windows that are not recognised; runs\n"
    "of windows that span less than 10 s of window starts (5 windows at the default\n"
    "step) are dropped.\n"
    "Prints the segments in time order, one JSON object per line, covering the recording:\n"
    "  {\"start\":S,\"end\":E,\"identified\":true,\"id\":ID,\"name\":REF,\"metadata\":M,\n"
    "   \"confidence\":C,\"offset\":O,\"scale\":F,\"windows\":N}\n"
    "  {\"start\":S,\"end\":E,\"identified\":false}\n"
    "  start, end: seconds of the recording; a boundary is placed by the matches of the\n"
    "  windows over it (their aligned onsets against a whole window's); metadata: as in\n"
    "  query; confidence: the best of its windows; offset: seconds of the reference at\n"
    "  the segment's start; scale: reference time / recording time; N: its windows that\n"
    "  recognise it. A gap shorter than 1.5 steps between two segments is shared by them.\n";

const std::vector<OptionDef> kOptions = {
    {"--window", true}, {"--step", true}, {"--threshold", true}};

// The codes of the recording and the span of time it covers, or an error message.
struct Recording {
    std::string name;
    match::CodeSet codes;
    double begin = 0;  // seconds
    double end = 0;
    std::string error;
};

// The value printed with format, never as a negative zero.
std::string Number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) return text + 1;
    return text;
}

bool IsFile(const std::string& name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Parses input into recording (error set when it cannot be), its span from begin to
// the end of its audio (samples seconds long) or its last onset, whichever is later.
void TakeCodes(const Input& input, double samples_seconds, Recording& recording) {
    recording.name = input.name;
    if (!ParseInput(input, recording.codes, recording.error)) return;
    recording.begin = input.start_offset;
    double last = input.start_offset;
    for (const auto& band : recording.codes.bands) {
        if (!band.empty()) last = std::max(last, band.back().time * match::kSecondsPerUnit);
    }
    recording.end = std::max(last, input.start_offset + samples_seconds);
}

Recording Read(const std::string& source, std::istream& in) {
    Recording recording;
    Input input;
    double seconds = 0;
    if (source == "-") {
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        const match::CodeRecordsRead read = match::ReadCompleteCodeRecords(text);
        recording.name = "standard input";
        if (!read.fault.empty()) {
            recording.error = (read.cut ? "cut short: " : "") + read.fault;
        } else if (read.records.size() != 1) {
            recording.error = "holds " + std::to_string(read.records.size()) +
                              " records; monitor takes one recording";
        }
        if (!recording.error.empty()) return recording;
        const match::CodeRecord& record = read.records[0];
        input.name = record.name.empty() ? recording.name : record.name;
        input.code = record.code;
        input.code_count = record.code_count;
        input.error = record.error;
        input.start_offset = record.start_offset;
        seconds = record.samples_decoded / 11025.0;
    } else if (IsFile(source)) {
        input.name = source;
        input.error = FileProblem(source);
        if (input.error.empty()) {
            try {
                FileJobResult result = RunFileJob(source.c_str(), 0, 0, 0);
                if (result.error) {
                    input.error = *result.error;
                } else {
                    input.code = std::move(result.code_string);
                    input.code_count = result.code_count;
                    input.start_offset = result.start_offset;
                    seconds = result.samples_decoded / 11025.0;
                }
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& error) {
                input.error = Trim(error.what());
            }
        }
    } else {
        input.name = "code";
        input.code = source;
        TakeCodes(input, 0, recording);
        const std::string meant = NotACodeString(source);
        if (!recording.error.empty() && !meant.empty()) {
            recording.name = source;
            recording.error = meant;
        }
        return recording;
    }
    TakeCodes(input, seconds, recording);
    return recording;
}

// The windows of [begin, end): one every step seconds, and one more that ends with the
// recording when those leave its end out; one window over all of a shorter recording.
std::vector<match::WindowMatch> Windows(double begin, double end, double window, double step) {
    std::vector<match::WindowMatch> windows;
    auto add = [&](double start, double stop) {
        windows.emplace_back();
        windows.back().start = start;
        windows.back().end = stop;
    };
    if (end - begin <= window) {
        add(begin, end);
        return windows;
    }
    for (long k = 0;; ++k) {
        const double start = begin + k * step;
        if (start + window >= end) {
            add(end - window, end);
            break;
        }
        add(start, start + window);
    }
    return windows;
}

// The first time unit of the codes from seconds on (code times count from 0: a record
// may start at a negative offset).
uint32_t Unit(double seconds) {
    const double unit = std::ceil(seconds / match::kSecondsPerUnit);
    return unit <= 0 ? 0 : unit >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(unit);
}

int Monitor(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
    double window = 20, step = 2.5, threshold = match::kAcceptConfidence;
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kMonitor, problem);
    bool step_given = false;
    for (const auto& [name, value] : parsed.options) {
        if (name == "--window" && !ParseDecimal(value, 5, 600, window)) {
            return Usage(err, kMonitor, BadValue(name, value, "seconds from 5 to 600"));
        }
        if (name == "--step") {
            if (!ParseDecimal(value, 0.5, 600, step)) {
                return Usage(err, kMonitor,
                             BadValue(name, value, "seconds from 0.5 to the window's length"));
            }
            step_given = true;
        }
        if (name == "--threshold" && !ParseDecimal(value, 0, 1, threshold)) {
            return Usage(err, kMonitor, BadValue(name, value, "a number from 0 to 1"));
        }
    }
    if (step > window) {
        if (step_given) {
            return Usage(err, kMonitor,
                         "the step (" + Number("%g", step) + " s) is longer than the window (" +
                             Number("%g", window) + " s)");
        }
        step = window;
    }
    if (parsed.operands.size() != 2) {
        return Usage(err, kMonitor, "monitor needs an index and one recording (or -)");
    }
    const std::string path = parsed.operands[0];
    const std::unique_ptr<match::FingerprintIndex> index =
        OpenIndex<match::FingerprintIndex>(path, false, err);
    if (!index) return kQuorvelIndexProblem;
    if (index->Size() == 0) {
        err << "quorvel: index " << path << " is empty: add references first\n";
        return kQuorvelIndexProblem;
    }
    const Recording recording = Read(parsed.operands[1], in);
    if (!recording.error.empty()) {
        err << "quorvel: " << recording.name << ": " << recording.error << "\n";
        return kQuorvelSomeFailed;
    }

    std::vector<match::WindowMatch> windows = Windows(recording.begin, recording.end, window, step);
    match::MatchOptions options;
    options.top = 1;
    // The codes' grid of whitening blocks starts where the recording's audio does.
    options.query_start = recording.begin;
    const match::MatchIndex& matcher = index->Matcher();
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    match::ParallelFor(windows.size(), threads, [&](size_t w) {
        match::WindowMatch& match = windows[w];
        const match::CodeSet codes =
            match::WindowCodes(recording.codes, Unit(match.start), Unit(match.end));
        const std::vector<match::Candidate> found = matcher.Query(codes, options);
        if (found.empty()) return;
        const match::Candidate& best = found[0];
        match.accepted = best.confidence >= threshold;
        match.id = best.id;
        match.name = best.name;
        match.confidence = best.confidence;
        match.scale = best.scale;
        // Aligned onsets less those expected by chance: what a window that holds only
        // part of the reference loses in proportion (the score, with its hashes, loses
        // more near a boundary, where the intervals reach into the other recording).
        match.evidence = best.aligned_onsets - best.expected;
        // The candidate's offset is the reference time at query time query_start.
        match.reference_start = best.offset + best.scale * (match.start - recording.begin);
    });

    match::TimelineOptions timeline_options;
    timeline_options.min_gap = 1.5 * step;
    // A run must span 10 s of window starts: 5 windows at the default step, 3 at a step
    // of 5 s. Measured on mixes of game music (doc/identification.md), that drops most
    // chance runs and no part of a known track.
    timeline_options.min_windows = std::max(2, 1 + static_cast<int>(std::lround(10 / step)));
    for (const match::Segment& segment :
         match::BuildTimeline(windows, recording.begin, recording.end, timeline_options)) {
        std::string line = "{\"start\":" + Number("%.3f", segment.start) +
                           ",\"end\":" + Number("%.3f", segment.end) + ",\"identified\":";
        if (segment.identified) {
            const std::string metadata = index->Metadata(segment.id);
            line += "true,\"id\":" + std::to_string(segment.id) + ",\"name\":\"" +
                    escape(segment.name) +
                    "\",\"metadata\":" + (metadata.empty() ? "null" : metadata) +
                    ",\"confidence\":" + Number("%.4f", segment.confidence) +
                    ",\"offset\":" + Number("%.3f", segment.reference_start) +
                    ",\"scale\":" + Number("%.4f", segment.scale) +
                    ",\"windows\":" + std::to_string(segment.windows) + "}";
        } else {
            line += "false}";
        }
        out << line << "\n";
    }
    out.flush();
    return kQuorvelOk;
}

}  // namespace

extern const Command kMonitor = {"monitor", kSynopsis, kHelp, Monitor};

}  // namespace cli
