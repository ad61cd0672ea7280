// The batch run of quorvel-codegen: worker threads, result collection and array framing.
#include "quorvel-codegen/batch_run.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "common/progress_line.h"
#include "common/worker_pool.h"
#include "job/codegen_file.h"
#include "quorvel-codegen/options.h"

namespace {

const char kUnknownFailure[] = "Unknown failure occurred";

// Tool version, set by the build.
#ifndef QUORVEL_TOOL_VERSION
#error "QUORVEL_TOOL_VERSION must be defined by the build"
#endif

// The mutex and condition variable through which every worker hands its result to the
// main thread. They live for the whole process and are never destroyed: a detached worker
// may still be finishing when the process exits after a failure.
struct HandOff {
    std::mutex mutex;
    std::condition_variable finished;
};

HandOff& hand_off() {
    static HandOff* const shared = new HandOff;
    return *shared;
}

// One worker slot: its job record, the handle of its latest thread and the attribute
// object (detached) used for every thread started in it.
struct WorkerSlot {
    codegen_job_t* job;
    pthread_t thread;
    pthread_attr_t attributes;
};

// What running workers may read: the list of names and the slots with their job records.
// It stays reachable from live_run until every result has been collected, so a failure
// that ends the process early never frees what a worker still uses.
struct BatchRun {
    std::vector<std::string> files;
    WorkerSlot* slots = nullptr;
    int slot_count = 0;  // slots whose record and attribute object are initialised
};

BatchRun* live_run = nullptr;

// Standard error of the program: every message goes through it, so that a message never
// lands in the middle of the progress line. Never destroyed, like the hand-off.
ProgressLine& standard_error() {
    static ProgressLine* const line = new ProgressLine(stderr);
    return *line;
}

// How often the progress line is redrawn at most.
constexpr std::chrono::milliseconds kProgressInterval(250);

// The result for a file whose job threw: an error result with the message.
FileJobResult failure_result(const char* message, const codegen_job_t& job) {
    FileJobResult result;
    result.error = message;
    result.filename = job.filename;
    result.tag = job.tag;
    return result;
}

// The result of one file job; a failure thrown by the pipeline is reported on standard
// error and turned into an error result, so that the other files still run.
FileJobResult run_job(codegen_job_t* job, int* failure) {
    *failure = 0;
    try {
        return RunFileJob(job->filename, job->start_offset, job->duration, job->tag, job->decoder);
    } catch (const std::runtime_error& error) {
        standard_error().Message(error.what());
        std::string message = error.what();
        if (!message.empty() && message.back() == '\n') message.pop_back();
        *failure = 1;
        return failure_result(message.c_str(), *job);
    } catch (...) {
        standard_error().Message(kUnknownFailure);
        *failure = 2;
        return failure_result(kUnknownFailure, *job);
    }
}

void start_worker(WorkerSlot& slot) {
    if (pthread_create(&slot.thread, &slot.attributes, threaded_codegen_file, slot.job) != 0)
        throw std::runtime_error("Problem creating thread\n");
}

void assign(codegen_job_t* job, std::vector<std::string>& files, int index) {
    job->filename = files[index].data();
    job->tag = index;
}

int run_batch(int argc, char** argv) {
    batch_options_t options;
    if (!parse_batch_options(argc, argv, &options)) {
        std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[options.first_argument]);
        std::fprintf(stderr, kBatchUsage, argv[0]);
        return 255;
    }
    if (options.help) {
        std::printf(kBatchHelp, argv[0]);
        return 0;
    }
    if (options.version) {
        std::printf("quorvel-codegen %s (algorithm version %.2f)\n", QUORVEL_TOOL_VERSION,
                    Codegen::kVersion);
        return 0;
    }
    // The arguments after the options: the file name or -s, then the numbers.
    char** arguments = argv + options.first_argument;
    const int count = argc - options.first_argument;
    if (count < 1) {
        std::fprintf(stderr, kBatchUsage, argv[0]);
        return 255;
    }
    if (options.decoder == DecoderSource::InProcess && !in_process_decoder_available()) {
        std::fprintf(stderr, "%s: this build has no in-process decoder\n", argv[0]);
        return 255;
    }
    const int start_offset = count > 1 ? std::atoi(arguments[1]) : 0;
    const int duration = count > 2 ? std::atoi(arguments[2]) : 0;
    // The fourth number would hold back that many names at the end of the list; no
    // such selection is offered, so only 0 is accepted.
    const int held_back = count > 3 ? std::atoi(arguments[3]) : 0;
    if (held_back != 0) {
        std::fprintf(stderr, kBatchUsage, argv[0]);
        return 255;
    }

    const bool list_mode = std::strcmp(arguments[0], "-s") == 0;
    std::vector<std::string> list;
    if (!list_mode) {
        list.push_back(arguments[0]);
    } else {
        list = read_file_list(std::cin);
    }

    BatchRun* run = new BatchRun;
    live_run = run;
    run->files = std::move(list);
    std::vector<std::string>& files = run->files;
    const int file_count = static_cast<int>(files.size());

    const int threads = worker_thread_count(getNumCores(), file_count);
    int next_index = file_count - 1;
    int printed = 0;
    int status = 0;

    run->slots = new WorkerSlot[threads];
    WorkerSlot* slots = run->slots;
    for (int s = 0; s < threads; ++s) {
        codegen_job_t* job = new codegen_job_t;
        job->start_offset = start_offset;
        job->duration = duration;
        job->done = false;
        job->failure = 0;
        job->decoder = options.decoder;
        assign(job, files, next_index);
        --next_index;
        slots[s].job = job;
        pthread_attr_init(&slots[s].attributes);
        pthread_attr_setdetachstate(&slots[s].attributes, PTHREAD_CREATE_DETACHED);
        run->slot_count = s + 1;
        start_worker(slots[s]);
    }

    // With -s and standard error on a terminal, this loop redraws the progress line at most
    // every kProgressInterval, waking for it only then; otherwise it sleeps until a worker
    // is done. Records on a terminal standard output first erase the line.
    const bool progress = list_mode && isatty(STDERR_FILENO) == 1;
    const bool erase_before_record = progress && isatty(STDOUT_FILENO) == 1;
    const auto started = std::chrono::steady_clock::now();
    auto next_draw = started + kProgressInterval;
    auto draw_progress = [&] {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> elapsed = now - started;
        standard_error().Show(ProgressLine::Text(printed, file_count, elapsed.count()));
        next_draw = now + kProgressInterval;
    };

    HandOff& shared = hand_off();
    std::unique_lock<std::mutex> lock(shared.mutex);
    const auto any_done = [&] {
        for (int s = 0; s < threads; ++s)
            if (slots[s].job->done) return true;
        return false;
    };
    while (printed < file_count) {
        if (!progress) {
            shared.finished.wait(lock, any_done);
        } else if (!shared.finished.wait_until(lock, next_draw, any_done)) {
            lock.unlock();
            draw_progress();
            lock.lock();
            continue;
        }
        for (int s = 0; s < threads; ++s) {
            codegen_job_t* job = slots[s].job;
            if (!job->done) continue;
            const std::unique_ptr<FileJobResult> result = std::move(job->result);
            const int failure = job->failure;
            job->done = false;
            lock.unlock();

            // The worker could not even build an error result: out of memory.
            if (!result) throw std::bad_alloc();
            if (failure > status) status = failure;
            ++printed;
            const std::string output = RecordJson(*result);
            if (erase_before_record) standard_error().Erase();
            print_json_to_screen(output.c_str(), file_count, printed);

            if (next_index >= 0) {
                assign(job, files, next_index);
                --next_index;
                start_worker(slots[s]);
            }
            lock.lock();
        }
        if (progress && std::chrono::steady_clock::now() >= next_draw) {
            lock.unlock();
            draw_progress();
            lock.lock();
        }
    }
    lock.unlock();
    if (progress) standard_error().Erase();

    // Every worker has handed over its result and no longer touches its record.
    live_run = nullptr;
    for (int s = 0; s < run->slot_count; ++s) {
        pthread_attr_destroy(&slots[s].attributes);
        delete slots[s].job;
    }
    delete[] slots;
    delete run;
    return status;
}

}  // namespace

void* threaded_codegen_file(void* arg) {
    codegen_job_t* job = static_cast<codegen_job_t*>(arg);
    int failure = 0;
    std::unique_ptr<FileJobResult> result;
    try {
        result.reset(new FileJobResult(run_job(job, &failure)));
    } catch (...) {
        // Not even an error result could be made; the main thread reports it.
        result.reset();
        failure = 2;
    }
    job->result = std::move(result);
    job->failure = failure;
    HandOff& shared = hand_off();
    {
        std::lock_guard<std::mutex> guard(shared.mutex);
        job->done = true;
    }
    shared.finished.notify_one();
    return nullptr;
}

void print_json_to_screen(const char* output, int count, int done) {
    if (done == 1 && count > 1) {
        std::printf("[\n%s,\n", output);
    } else if (done == 1) {
        std::printf("[\n%s\n]\n", output);
    } else if (done == count) {
        std::printf("%s\n]\n", output);
    } else {
        std::printf("%s,\n", output);
    }
    std::fflush(stdout);
}

int batch_main(int argc, char** argv) {
    try {
        return run_batch(argc, argv);
    } catch (const std::runtime_error& error) {
        standard_error().Message(error.what());
        return 1;
    } catch (...) {
        standard_error().Message(kUnknownFailure);
        return 2;
    }
}
