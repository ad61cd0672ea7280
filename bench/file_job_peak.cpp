// One file job, measured from inside: its record's timings, its own wall time, and the
// peak resident memory of this process and of the largest decoder process it waited for
// (getrusage), so that what the job adds to the decoder can be told apart:
//   file_job_peak [--in-process] FILE [START [DURATION]]
//   file_job_peak_external FILE [START [DURATION]]
// Prints one line: key=value pairs, memory in kB, times in seconds. Run by
// bench/file-job-memory.sh. file_job_peak_external is built without the in-process
// decoder, so that like quorvel-codegen with the external decoder it has none of the
// decoder libraries loaded.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "job/codegen_file.h"

int main(int argc, char** argv) {
    int arg = 1;
    DecoderSource decoder = DecoderSource::External;
    if (arg < argc && std::strcmp(argv[arg], "--in-process") == 0) {
        decoder = DecoderSource::InProcess;
        ++arg;
    }
    if (arg >= argc) {
        std::fprintf(stderr, "usage: %s [--in-process] FILE [START [DURATION]]\n", argv[0]);
        return 2;
    }
    if (decoder == DecoderSource::InProcess && !in_process_decoder_available()) {
        std::fprintf(stderr, "%s: this build has no in-process decoder\n", argv[0]);
        return 2;
    }
    const char* file = argv[arg];
    const int start = arg + 1 < argc ? std::atoi(argv[arg + 1]) : 0;
    const int duration = arg + 2 < argc ? std::atoi(argv[arg + 2]) : 0;

    const auto t0 = std::chrono::steady_clock::now();
    FileJobResult result;
    try {
        result = RunFileJob(file, start, duration, 0, decoder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s", file, error.what());
        return 1;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    if (result.error) {
        std::fprintf(stderr, "%s: %s\n", file, result.error->c_str());
        return 1;
    }
    struct rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf(
        "self_peak_kb=%ld decoder_peak_kb=%ld wall_s=%.3f decode_time=%.3f codegen_time=%.3f "
        "audio_s=%.1f code_count=%d\n",
        self.ru_maxrss, children.ru_maxrss, wall.count(), result.decode_time, result.codegen_time,
        result.samples_decoded / 11025.0, result.code_count);
    return 0;
}
