// Wall time of one file job (codegen_file: decoding, the pipeline, the record) with the
// external decoder program and with the in-process decoder, on the same files, in one
// process, interleaved by Google Benchmark:
//   file_job_bench FILE... [benchmark options, e.g. --benchmark_repetitions=5]
// The in-process figures leave out the one-time loading of the decoder libraries,
// which a batch pays once; a run of the tool on a single file pays it every time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "job/codegen_file.h"

namespace {

void RunJob(benchmark::State& state, std::string file, DecoderSource decoder) {
    int samples = 0;
    for (auto _ : state) {
        codegen_response_t* response = codegen_file(&file[0], 0, 0, 0, decoder);
        if (response->error != nullptr) {
            state.SkipWithError(response->error);
            std::free(response->error);
            std::free(response);
            return;
        }
        samples = response->samples_decoded;
        delete response->codegen;
        std::free(response);
    }
    state.counters["audio_s"] = samples / 11025.0;
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(samples) / 11025.0 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!in_process_decoder_available()) {
        std::fprintf(stderr, "%s: this build has no in-process decoder\n", argv[0]);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string file = argv[i];
        const std::string name = file.substr(file.find_last_of('/') + 1);
        benchmark::RegisterBenchmark(("FileJob/external/" + name).c_str(), RunJob, file,
                                     DecoderSource::External)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("FileJob/in_process/" + name).c_str(), RunJob, file,
                                     DecoderSource::InProcess)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
