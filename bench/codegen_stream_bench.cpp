// The incremental pipeline (CodegenStream) against the whole-buffer stages, on one core,
// on an hour and on a minute of the synthetic music-like signal:
//
//   codegen_stream_bench [benchmark options]
//
// CodegenStream takes the signal in pieces of 4096 samples (about what a decoder hands over
// at a time), as floats and as 16-bit PCM. Codegen takes the whole float buffer (and feeds
// it to a stream at once). Stages runs the whole-buffer stage classes one after another,
// each over the whole signal, as Codegen did before the stream. Every benchmark reports
// x_realtime (audio seconds per CPU second) and peak_MiB, the most memory the run had
// allocated at once (the input signal excluded). For ratios that the load of a shared
// machine does not skew, run them interleaved:
//
//   codegen_stream_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "bench_signals.h"
#include "codegen/codegen.h"
#include "codegen/codegen_stream.h"
#include "fingerprint/fingerprint.h"
#include "input/audio_buffer_input.h"

// Every allocation of the program goes through these, so that the memory a run holds can
// be measured: each block carries its size in front of it.
namespace {
std::atomic<size_t> allocated{0};
std::atomic<size_t> peak{0};

void* Allocate(size_t size) {
    void* block = std::malloc(size + 16);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    const size_t now = allocated.fetch_add(size) + size;
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(block) + 16;
}

void Release(void* pointer) {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - 16;
    allocated.fetch_sub(*static_cast<size_t*>(block));
    std::free(block);
}
}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }

namespace {

constexpr double kSampleRate = 11025.0;
constexpr size_t kPiece = 4096;

struct Signal {
    std::vector<float> samples;
    std::vector<int16_t> pcm;  // the samples rounded to 16 bits
    std::string codes;         // the code string of the float samples, from the stages
};

// The code string of the whole-buffer stages, each run over the whole signal.
std::string StageCodes(const std::vector<float>& samples) {
    const unsigned int n = static_cast<unsigned int>(samples.size());
    std::unique_ptr<Whitening> whitening(new Whitening(samples.data(), n));
    whitening->Compute();
    AudioBufferInput whitened;
    whitened.SetBuffer(whitening->WhitenedSamples(), n);
    whitening.reset();
    SubbandAnalysis subband(&whitened);
    subband.Compute();
    Fingerprint fingerprint(&subband, 0);
    fingerprint.Compute();
    return Codegen::createCodeString(fingerprint.Codes());
}

// Made once per length, on first use.
const Signal& SignalOf(size_t seconds) {
    static std::map<size_t, std::unique_ptr<Signal>> cache;
    std::unique_ptr<Signal>& slot = cache[seconds];
    if (slot) return *slot;
    slot.reset(new Signal());
    slot->samples = bench_signals::Music(static_cast<size_t>(seconds * kSampleRate));
    slot->pcm.resize(slot->samples.size());
    for (size_t i = 0; i < slot->samples.size(); ++i) {
        const float scaled = std::max(-32768.0f, std::min(32767.0f, slot->samples[i] * 32768.0f));
        slot->pcm[i] = static_cast<int16_t>(scaled);
    }
    slot->codes = StageCodes(slot->samples);
    return *slot;
}

// Starts the peak memory measurement of a benchmark.
void ResetPeak() { peak.store(allocated.load()); }

void SetCounters(benchmark::State& state, size_t samples, size_t base) {
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = static_cast<double>(peak.load() - base) / (1024.0 * 1024.0);
}

// A benchmark of wrong results would be worthless.
bool Check(benchmark::State& state, const std::string& codes, const Signal& signal) {
    if (codes == signal.codes) return true;
    state.SkipWithError("the codes differ from those of the stages");
    return false;
}

void WholeBuffer(benchmark::State& state, size_t seconds) {
    const Signal& signal = SignalOf(seconds);
    const unsigned int n = static_cast<unsigned int>(signal.samples.size());
    const size_t base = allocated.load();
    ResetPeak();
    for (auto _ : state) {
        Codegen codegen(signal.samples.data(), n, 0);
        if (!Check(state, codegen.CodeString(), signal)) return;
    }
    SetCounters(state, n, base);
}

void Stages(benchmark::State& state, size_t seconds) {
    const Signal& signal = SignalOf(seconds);
    const size_t base = allocated.load();
    ResetPeak();
    for (auto _ : state) {
        if (!Check(state, StageCodes(signal.samples), signal)) return;
    }
    SetCounters(state, signal.samples.size(), base);
}

template <typename Sample>
std::string StreamCodes(const std::vector<Sample>& samples) {
    CodegenStream stream(0);
    for (size_t i = 0; i < samples.size(); i += kPiece) {
        stream.Feed(samples.data() + i, std::min(kPiece, samples.size() - i));
    }
    stream.Finish();
    return stream.CodeString();
}

void StreamFloat(benchmark::State& state, size_t seconds) {
    const Signal& signal = SignalOf(seconds);
    const size_t base = allocated.load();
    ResetPeak();
    for (auto _ : state) {
        if (!Check(state, StreamCodes(signal.samples), signal)) return;
    }
    SetCounters(state, signal.samples.size(), base);
}

// The 16-bit signal differs from the float one, so its codes are not checked here.
void StreamPcm16(benchmark::State& state, size_t seconds) {
    const Signal& signal = SignalOf(seconds);
    const size_t base = allocated.load();
    ResetPeak();
    for (auto _ : state) benchmark::DoNotOptimize(StreamCodes(signal.pcm));
    SetCounters(state, signal.pcm.size(), base);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const struct {
        const char* name;
        size_t seconds;
    } lengths[] = {{"60min", 3600}, {"1min", 60}};
    for (const auto& length : lengths) {
        const size_t seconds = length.seconds;
        benchmark::RegisterBenchmark((std::string("Stages/") + length.name).c_str(),
                                     [seconds](benchmark::State& s) { Stages(s, seconds); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Codegen/") + length.name).c_str(),
                                     [seconds](benchmark::State& s) { WholeBuffer(s, seconds); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("CodegenStream/float/") + length.name).c_str(),
                                     [seconds](benchmark::State& s) { StreamFloat(s, seconds); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("CodegenStream/pcm16/") + length.name).c_str(),
                                     [seconds](benchmark::State& s) { StreamPcm16(s, seconds); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
