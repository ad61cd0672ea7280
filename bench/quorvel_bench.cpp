// Benchmarks of each stage and of the whole Codegen constructor, the optimised code in
// src/ against the plain stages of tests/reference, on 30 s, 5 min and 60 min of a
// synthetic music-like signal and, when given, on a real file:
//
//   quorvel_bench [--audio=FILE] [benchmark options, e.g. --benchmark_filter=Codegen]
//
// FILE is decoded once with the decoder program (ffmpeg on the search path); the
// environment variable QUORVEL_BENCH_AUDIO may name it instead. Every benchmark reports
// x_realtime (audio seconds per CPU second) and samples_per_s; at the end a table gives
// plain against optimised for every stage and signal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "bench_signals.h"
#include "codegen/codegen.h"
#include "fingerprint/fingerprint.h"
#include "input/audio_buffer_input.h"
#include "input/ffmpeg_stream_input.h"
#include "reference/plain_codegen.h"
#include "reference/plain_fingerprint.h"
#include "reference/plain_subband_analysis.h"
#include "reference/plain_whitening.h"

namespace {

// Turns seconds into sample counts and back: 30 s make 330750 samples.
constexpr double kSampleRate = 11025.0;

// The inputs of every stage for one signal, made once (by the optimised stages) on first
// use, so that each benchmark times its own stage only.
struct SignalData {
    std::vector<float> samples;
    std::vector<float> whitened;
    // Declared after `whitened` and so destroyed before it: the samples it was built on outlive
    // it. Do not resize `whitened` once this exists.
    std::unique_ptr<SubbandAnalysis> subband;  // over `whitened`, computed
    std::vector<FPCode> codes;
    std::vector<char> pcm;  // the samples as s16le, for the input benchmark
};

// An empty path selects the synthetic signal of the given length; otherwise the path is decoded
// and `seconds` is not used. The name is both the cache key and the last part of the benchmark
// name, so two sources must not share one.
struct SignalSource {
    std::string name;
    size_t seconds;    // synthetic length, or 0 for a file
    std::string path;  // file to decode
};

// The map holds pointers, so a SignalData keeps its address as further signals are added, and the
// references that Data returns stay valid until the program ends.
std::map<std::string, std::unique_ptr<SignalData>>& Cache() {
    static std::map<std::string, std::unique_ptr<SignalData>> cache;
    return cache;
}

// Copies the samples out because `input` dies on return. No samples at all ends the whole program
// with status 1, since no benchmark of that signal could run.
std::vector<float> Decode(const std::string& path) {
    FfmpegStreamInput input;
    input.ProcessFile(path.c_str(), 0, 0);
    if (input.SampleCount() == 0) {
        std::fprintf(stderr, "quorvel_bench: could not decode %s\n", path.c_str());
        std::exit(1);
    }
    return std::vector<float>(input.Samples(), input.Samples() + input.SampleCount());
}

// Returns the cached inputs of a signal, or makes them by running the optimised stages in pipeline
// order, each on the output of the one before. The benchmarks call it ahead of their timed loop,
// so the cost of the first use is not measured.
const SignalData& Data(const SignalSource& source) {
    std::unique_ptr<SignalData>& slot = Cache()[source.name];
    if (slot) return *slot;
    slot.reset(new SignalData());
    SignalData& data = *slot;
    data.samples = source.path.empty()
                       ? bench_signals::Music(static_cast<size_t>(source.seconds * kSampleRate))
                       : Decode(source.path);
    const unsigned int n = static_cast<unsigned int>(data.samples.size());
    Whitening whitening(data.samples.data(), n);
    whitening.Compute();
    // The whitened samples are copied because the Whitening object ends with this function, while
    // the benchmarks go on reading them.
    data.whitened.assign(whitening.WhitenedSamples(), whitening.WhitenedSamples() + n);
    data.subband.reset(new SubbandAnalysis(data.whitened.data(), n));
    // Must run before the Fingerprint below, which takes its input from this analysis.
    data.subband->Compute();
    Fingerprint fingerprint(data.subband.get(), 0);
    fingerprint.Compute();
    data.codes = fingerprint.Codes();
    // Two bytes per sample. Widening to size_t before doubling keeps the product from wrapping in
    // 32 bits.
    data.pcm.resize(2 * static_cast<size_t>(n));
    for (unsigned int i = 0; i < n; ++i) {
        float scaled = data.samples[i] * 32768.0f;
        // Clamping comes before the cast, since converting a float outside the int16_t range is
        // undefined. A sample of 1.0 scales to 32768 and is held at 32767; 0.5 becomes 16384.
        if (scaled > 32767.0f) scaled = 32767.0f;
        if (scaled < -32768.0f) scaled = -32768.0f;
        const int16_t value = static_cast<int16_t>(scaled);
        // Copies the value in the host's byte order, which is s16le on a little-endian machine.
        // memcpy avoids writing an int16_t through a char pointer.
        std::memcpy(&data.pcm[2 * static_cast<size_t>(i)], &value, 2);
    }
    return data;
}

// The library multiplies such a counter by the iterations and divides by the CPU time: 60 s of
// audio, 10 iterations and 2 s of CPU give 300x real time. The values given here are therefore for
// one iteration, and they may be set before the loop runs.
void SetCounters(benchmark::State& state, size_t samples) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["samples_per_s"] = benchmark::Counter(
        static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- the benchmarks: each takes the signal's prepared inputs ----

void WhiteningPlain(benchmark::State& state, const SignalData& d) {
    // The object is made inside the loop, so building and destroying it is part of the time, as it
    // is in the optimised counterpart.
    for (auto _ : state) {
        reference::Whitening w(d.samples.data(), static_cast<unsigned int>(d.samples.size()));
        w.Compute();
        benchmark::DoNotOptimize(w.WhitenedSamples());
        // Makes the compiler assume that the samples behind the escaped pointer are read, so it
        // cannot drop the writes to them.
        benchmark::ClobberMemory();
    }
}

// Without the reference:: prefix the names here mean the optimised classes. The input and the loop
// are those of the plain variant, so the two times differ by the implementation alone.
void WhiteningFast(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        Whitening w(d.samples.data(), static_cast<unsigned int>(d.samples.size()));
        w.Compute();
        benchmark::DoNotOptimize(w.WhitenedSamples());
        benchmark::ClobberMemory();
    }
}

// Both subband variants read the whitened signal prepared by the optimised stage, so neither the
// cost nor the result of the plain whitening enters here.
void SubbandPlain(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        reference::SubbandAnalysis s(d.whitened.data(),
                                     static_cast<unsigned int>(d.whitened.size()));
        s.Compute();
        benchmark::DoNotOptimize(s.Energy().data().begin());
    }
}

void SubbandFast(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        SubbandAnalysis s(d.whitened.data(), static_cast<unsigned int>(d.whitened.size()));
        s.Compute();
        benchmark::DoNotOptimize(s.EnergyMatrixRef().data().begin());
    }
}

void FingerprintPlain(benchmark::State& state, const SignalData& d) {
    // The plain fingerprint takes the energy matrix itself, while the optimised one takes the
    // analysis object that owns it. The matrix is fetched outside the loop, and both variants work
    // from the same energies.
    const matrix_f& energy = d.subband->EnergyMatrixRef();
    for (auto _ : state) {
        reference::Fingerprint f(energy, 0);
        f.Compute();
        benchmark::DoNotOptimize(f.Codes().data());
    }
}

void FingerprintFast(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        Fingerprint f(d.subband.get(), 0);
        f.Compute();
        benchmark::DoNotOptimize(f.Codes().data());
    }
}

void CodeStringPlain(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        std::string s = reference::CreateCodeString(d.codes);
        benchmark::DoNotOptimize(s.data());
    }
}

void CodeStringFast(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        std::string s = Codegen::createCodeString(d.codes);
        benchmark::DoNotOptimize(s.data());
    }
}

// No Compute call is needed: the constructor runs the whole pipeline, from raw samples to codes.
void CodegenPlain(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        reference::Codegen c(d.samples.data(), static_cast<unsigned int>(d.samples.size()), 0);
        benchmark::DoNotOptimize(c.CodeCount());
    }
}

void CodegenFast(benchmark::State& state, const SignalData& d) {
    for (auto _ : state) {
        Codegen c(d.samples.data(), static_cast<unsigned int>(d.samples.size()), 0);
        benchmark::DoNotOptimize(c.CodeCount());
    }
}

// s16le PCM from a memory stream into a float buffer, as the decoder source reads it.
void PcmInputFast(benchmark::State& state, const SignalData& d) {
    // fmemopen wants a pointer to writable memory and `d` is const, so a copy is used, made once
    // outside the timed loop.
    std::vector<char> pcm = d.pcm;
    for (auto _ : state) {
        // A new stream is needed each time because the previous one has been read through. Opening
        // and closing it are part of the measured time.
        FILE* stream = fmemopen(pcm.data(), pcm.size(), "r");
        AudioBufferInput input;
        input.ProcessFilePointer(stream);
        std::fclose(stream);
        benchmark::DoNotOptimize(input.Samples());
    }
}

typedef void (*StageBenchmark)(benchmark::State&, const SignalData&);

// A stage and its two variants. `plain` may be null, in which case main registers only the fast
// one and the summary prints dashes for the plain columns. The name must not contain a slash,
// because ReportRuns splits benchmark names at slashes.
struct Stage {
    const char* name;
    StageBenchmark plain;
    StageBenchmark fast;
};

const Stage kStages[] = {
    {"Whitening", WhiteningPlain, WhiteningFast},
    {"SubbandAnalysis", SubbandPlain, SubbandFast},
    {"Fingerprint", FingerprintPlain, FingerprintFast},
    {"CodeString", CodeStringPlain, CodeStringFast},
    {"Codegen", CodegenPlain, CodegenFast},
    {"PcmInput", nullptr, PcmInputFast},
};

// Console output plus, at the end, plain against optimised per stage and signal.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    // Gathers the figures as the library hands over finished runs, then passes all of them on to
    // the console output. Entries persist between calls, which is how the plain and the fast
    // variant, reported separately, meet in one row.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // With repetitions the library also reports aggregates. Only the median is of use to
            // the table; a mean or a standard deviation would overwrite real figures.
            if (aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            // For "Whitening/fast/30s" the slashes are at 9 and 14, which gives the key "Whitening
            // 30s" and the variant "fast".
            const size_t first = name.find('/');
            const size_t second = name.find('/', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string key = name.substr(0, first) + " " + name.substr(second + 1);
            const std::string variant = name.substr(first + 1, second - first - 1);
            Entry& entry = entries_[key];
            // Numbers start at 1, so 0 marks an entry not seen before. They keep the table in the
            // order of running, where the map alone would sort by name.
            if (entry.order == 0) entry.order = ++count_;
            double& seconds = variant == "plain" ? entry.plain : entry.fast;
            // The first single run fills the slot, later repetitions leave it, and the median
            // replaces it. Runs of 0.9, 1.1 and 1.0 s leave 0.9 at first and 1.0 once the median
            // arrives.
            if (aggregate || seconds == 0.0) {
                // The adjusted time is per iteration in the benchmark's own unit. Dividing by the
                // units per second turns 250 ms into 0.25 s.
                seconds =
                    run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
            auto it = run.counters.find("x_realtime");
            if (it != run.counters.end()) {
                (variant == "plain" ? entry.plain_x : entry.fast_x) = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<std::pair<int, std::string>> order;
        for (const auto& e : entries_) order.emplace_back(e.second.order, e.first);
        std::sort(order.begin(), order.end());
        std::printf("\n%-30s %14s %14s %12s %12s %9s\n", "stage signal", "plain s/iter",
                    "fast s/iter", "plain x rt", "fast x rt", "speed-up");
        for (const auto& o : order) {
            const Entry& e = entries_[o.second];
            // Zero means never measured, for instance when a filter left a variant out. A ratio
            // needs both times: 2.0 s plain and 0.5 s fast print 4.0x. With only the plain time no
            // row is printed.
            if (e.plain > 0.0 && e.fast > 0.0) {
                std::printf("%-30s %14.6f %14.6f %12.0f %12.0f %8.1fx\n", o.second.c_str(), e.plain,
                            e.fast, e.plain_x, e.fast_x, e.plain / e.fast);
            } else if (e.fast > 0.0) {
                std::printf("%-30s %14s %14.6f %12s %12.0f %9s\n", o.second.c_str(), "-", e.fast,
                            "-", e.fast_x, "-");
            }
        }
        std::fflush(stdout);
    }

  private:
    // The zeros are markers as well as starting values: ReportRuns and Finalize test for them to
    // tell what has been filled in.
    struct Entry {
        int order = 0;
        double plain = 0.0, fast = 0.0, plain_x = 0.0, fast_x = 0.0;
    };
    std::map<std::string, Entry> entries_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<SignalSource> sources = {{"30s", 30, ""}, {"5min", 300, ""}, {"60min", 3600, ""}};
    std::string audio;
    // Read before the arguments, so that --audio, when given, replaces it.
    if (const char* env = std::getenv("QUORVEL_BENCH_AUDIO")) audio = env;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--audio=", 8) == 0) {
            audio = argv[i] + 8;
        } else {
            // Closes the gap left by --audio, which the library would otherwise report as
            // unrecognised. Given the program name, --audio=a.wav and a filter, the filter moves
            // to argv[1] and argc becomes 2.
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (!audio.empty()) {
        const size_t slash = audio.find_last_of('/');
        // Only the part after the last slash goes into the name: "/music/a.wav" becomes
        // "file:a.wav". The prefix keeps a file called "30s" apart from the synthetic signal of
        // that name.
        sources.push_back(
            {"file:" + audio.substr(slash == std::string::npos ? 0 : slash + 1), 0, audio});
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    for (const Stage& stage : kStages) {
        for (const SignalSource& source : sources) {
            for (int fast = 0; fast <= 1; ++fast) {
                const StageBenchmark function = fast ? stage.fast : stage.plain;
                if (function == nullptr) continue;
                const std::string name =
                    std::string(stage.name) + (fast ? "/fast/" : "/plain/") + source.name;
                benchmark::RegisterBenchmark(name.c_str(), [function,
                                                            source](benchmark::State& state) {
                    // Fetching the data here rather than at registration means that signals
                    // excluded by a filter are never generated or decoded. The source is captured
                    // by value, so the lambda does not depend on the loop variable.
                    const SignalData& data = Data(source);
                    SetCounters(state, data.samples.size());
                    function(state, data);
                })->Unit(benchmark::kMillisecond);
            }
        }
    }

    // Passed in place of the default console reporter, whose output it keeps by calling the base
    // class. It must outlive the run, as the table is printed from its entries at the end.
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
