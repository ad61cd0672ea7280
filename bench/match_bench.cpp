// Speed and size of the fingerprint index: adds a set of reference records (JSON as
// quorvel-codegen prints it) to a fresh index file, opens it, and times queries against
// it on one thread. Prints the add rate against the fingerprinting rate of the pipeline,
// the bytes per reference second of the file, the time to open the index, and the query
// time per query file (median, 90th percentile, maximum).
//
//   quorvel_match_bench --refs REFS.json [--index PATH] [--repeat N] QUERIES.json...
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_signals.h"
#include "codegen/codegen.h"
#include "job/code_records.h"
#include "match/fingerprint_index.h"

namespace {

// Seconds on the steady clock, which counts from an arbitrary point, so only the difference of two
// readings means anything. Setting the system time during a run does not disturb it.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Joins whole seconds and nanoseconds into one number: 2 s and 500000000 ns give 2.5.
double Cpu(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}
// Counts the calling thread alone, so time spent waiting, or work done by other threads, is not in
// the difference of two readings.
double ThreadCpu() { return Cpu(CLOCK_THREAD_CPUTIME_ID); }
// Of every thread: opening an index reads the references on every core.
double ProcessCpu() { return Cpu(CLOCK_PROCESS_CPUTIME_ID); }

// Reads the whole file unchanged into memory. A path that cannot be opened yields an empty string
// rather than an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that stat cannot find counts as 0 bytes, so a missing "-wal" file simply adds nothing to
// the index size.
double FileBytes(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0.0;
}

// Nearest-rank percentile for p from 0 to 1. The values come by copy, so sorting leaves the
// caller's order alone. With ten values, p = 0.9 gives 0.9 * 9 + 0.5 = 8.6, hence index 8, the
// ninth smallest; p = 1 gives index 9, the maximum.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    std::string refs_path, index_path = "/tmp/quorvel_match_bench.qidx";
    int repeat = 3;
    std::vector<std::string> query_paths;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--refs") && i + 1 < argc) {
            refs_path = argv[++i];
        } else if (!std::strcmp(argv[i], "--index") && i + 1 < argc) {
            index_path = argv[++i];
        } else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) {
            // Text that is not a number reads as 0, and the lower bound of 1 then still gives
            // every query one timed round.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            query_paths.push_back(argv[i]);
        }
    }
    if (refs_path.empty()) {
        std::fprintf(stderr,
                     "usage: quorvel_match_bench --refs REFS.json [--index PATH] [--repeat N] "
                     "QUERIES.json...\n");
        return 2;
    }

    // Fingerprinting rate of the pipeline alone (no decoding), on 60 s of music-like signal.
    {
        // The fixed seed makes the same 661500 samples on each run, so the rates of two runs can
        // be compared.
        const auto samples = bench_signals::Music(60 * 11025, 7);
        double best = 1e9;
        for (int r = 0; r < 5; ++r) {
            const double start = ThreadCpu();
            Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()), 0);
            // The fastest of the five runs is the one least disturbed by the rest of the machine.
            // The clock is read while the Codegen still exists, so destroying it is not counted.
            best = std::min(best, ThreadCpu() - start);
        }
        std::printf(
            "fingerprinting (Codegen, 60 s signal, best of 5): %.4f s CPU, %.0fx real time\n", best,
            60 / best);
    }

    // Adding: parse the records, pack and store them in batches of 200.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((index_path + suffix).c_str());
    const double read_start = Now();
    const auto records = match::ReadCodeRecords(ReadFile(refs_path));
    const double read_seconds = Now() - read_start;
    double audio_seconds = 0;
    size_t codes = 0;
    const double add_start = Now(), add_cpu_start = ThreadCpu();
    {
        // The inner block ends the store's life before the clocks are read and the files are
        // measured, so whatever closing it costs belongs to the add time. The old index files are
        // gone by now, so nothing from an earlier run adds to the size.
        match::IndexStore store(index_path, true);
        std::vector<match::IndexStore::NewReference> batch;
        for (const auto& record : records) {
            // A record with an error adds neither audio seconds nor codes, so the rates below rest
            // on the stored references.
            if (!record.error.empty()) continue;
            audio_seconds += record.samples_decoded / 11025.0;
            batch.push_back(
                {record.name, match::ParseCodeString(record.code), record.start_offset});
            codes += batch.back().codes.code_count;
            // With 450 usable records, two batches of 200 are stored here and the last 50 by the
            // call after the loop.
            if (batch.size() == 200) {
                store.AddBatch(batch);
                batch.clear();
            }
        }
        // Stores the remainder. The call is also made with an empty batch when the count is a
        // multiple of 200.
        store.AddBatch(batch);
    }
    const double add_seconds = Now() - add_start, add_cpu = ThreadCpu() - add_cpu_start;
    const double bytes = FileBytes(index_path) + FileBytes(index_path + "-wal");
    std::printf(
        "references: %zu records, %.1f h of audio, %zu codes (%.1f per s); JSON read in %.2f s\n",
        records.size(), audio_seconds / 3600, codes, codes / audio_seconds, read_seconds);
    std::printf(
        "add (parse code strings, pack, store; batches of 200): %.2f s wall, %.2f s CPU, %.0fx "
        "real time (CPU)\n",
        add_seconds, add_cpu, audio_seconds / add_cpu);
    std::printf("index file: %.1f MB, %.1f bytes per reference second\n", bytes / 1e6,
                bytes / audio_seconds);

    // The process clock is used here because the thread clock would miss the work of the other
    // threads.
    const double open_start = Now(), open_cpu_start = ProcessCpu();
    match::FingerprintIndex index(index_path);
    std::printf(
        "open (read every reference, build the lists in memory): %.2f s wall, %.2f s CPU (all "
        "threads), %zu references, %.0f MB in memory\n",
        Now() - open_start, ProcessCpu() - open_cpu_start, index.Size(),
        index.Matcher().MemoryBytes() / 1e6);

    for (const std::string& path : query_paths) {
        std::vector<match::CodeSet> queries;
        for (const auto& record : match::ReadCodeRecords(ReadFile(path))) {
            // Code strings are parsed before the timed loop, so the query times hold the lookup
            // alone.
            if (record.error.empty()) queries.push_back(match::ParseCodeString(record.code));
        }
        std::vector<double> times;
        size_t accepted = 0;
        for (int r = 0; r < repeat; ++r) {
            for (const auto& query : queries) {
                const double start = ThreadCpu();
                const auto found = index.Query(query);
                times.push_back(ThreadCpu() - start);
                // Acceptance is counted in the first round only, so it stays a number of queries:
                // 40 queries repeated 3 times give 120 times but at most 40 accepted. The empty
                // test must come before found[0] is read.
                if (r == 0 && !found.empty() && found[0].confidence >= match::kAcceptConfidence)
                    ++accepted;
            }
        }
        std::printf(
            "query %s: %zu queries x %d, CPU ms per query: median %.1f, p90 %.1f, max %.1f (%zu "
            "accepted)\n",
            path.c_str(), queries.size(), repeat, 1e3 * Percentile(times, 0.5),
            1e3 * Percentile(times, 0.9), 1e3 * Percentile(times, 1.0), accepted);
    }
    return 0;
}
