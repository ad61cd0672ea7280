// The command-line batch driver: worker threads, result collection and array framing.
#include "frontend/batch_driver.h"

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

#include "codegen/codegen.h"
#include "frontend/progress_line.h"
#include "job/codegen_file.h"

namespace {

const char kUsage[] =
    "Usage: %s [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is "
    "set)]\n";
const char kUnknownFailure[] = "Unknown failure occurred";

// The text of --help. The first line is the usage text of a missing argument.
const char kHelp[] =
    "Usage: %s [ filename | -s ] [seconds_start] [seconds_duration] [< file_list (if -s is "
    "set)]\n"
    "\n"
    "Fingerprints one audio file, or with -s every file named on standard input, on 2 to 8\n"
    "worker threads, and prints the results as one JSON array on standard output, in order\n"
    "of completion. The list has one name per line, up to 199999 names; lines of fewer than\n"
    "3 bytes are skipped, and every other byte of a line is part of the name.\n"
    "\n"
    "  seconds_start     start of the excerpt of every file, in seconds (default 0)\n"
    "  seconds_duration  length of the excerpt in seconds; 0, the default, means to the end\n"
    "  A fourth number, if given, must be 0. Numbers are read like atoi: other text is 0.\n"
    "\n"
    "Options (before the file name; -- ends them):\n"
    "  --in-process  decode inside this process with the decoder's libraries instead of\n"
    "                running the ffmpeg program for every file: the same samples and codes,\n"
    "                faster for short files and large batches; files it cannot decode exactly\n"
    "                as the program would still go to the program. The default, a separate\n"
    "                decoder process per file, keeps a crash or an exploit in a decoder\n"
    "                library away from the batch.\n"
    "  --help        print this text and exit\n"
    "  --version     print the tool version and the algorithm version and exit\n"
    "  --            end of the options: the next argument is the file name (or -s), even\n"
    "                one that starts with --\n"
    "\n"
    "Records (one line per file; tag is the file's position in the list, from 0):\n"
    "  {\"metadata\":{\"filename\":..., \"samples_decoded\":..., \"given_duration\":...,\n"
    "   \"start_offset\":..., \"version\":4.12, \"codegen_time\":..., \"decode_time\":...},\n"
    "   \"code_count\":..., \"code\":\"...\", \"tag\":...}\n"
    "  samples_decoded counts mono samples at 11025 Hz, the times are in seconds, code is\n"
    "  the code string (empty for fewer than 3 codes). A file that gives no audio:\n"
    "  {\"error\":\"could not decode\", \"tag\":..., \"metadata\":{\"filename\":...}}\n"
    "  A file whose fingerprinting fails gets its message (also printed on standard error):\n"
    "  {\"error\":\"File was too big\", \"tag\":..., \"metadata\":{\"filename\":...}}\n"
    "\n"
    "Progress: with -s, when standard error is a terminal, a line there shows the files\n"
    "done, files per second and the time left; it is erased at the end.\n"
    "\n"
    "Decoder: the program ffmpeg found on the search path (PATH); put the directory of\n"
    "another build first on PATH to use it.\n"
    "\n"
    "Exit status:\n"
    "  0    every file has a record\n"
    "  1    a runtime error (\"No files given.\", \"Too many files on stdin to process\",\n"
    "       \"Problem creating thread\"), or the fingerprinting of a file failed with one\n"
    "  2    any other failure (\"Unknown failure occurred\")\n"
    "  255  usage text, unknown option, or --in-process in a build without it\n";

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
        std::fprintf(stderr, kUsage, argv[0]);
        return 255;
    }
    if (options.help) {
        std::printf(kHelp, argv[0]);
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
        std::fprintf(stderr, kUsage, argv[0]);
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
        std::fprintf(stderr, kUsage, argv[0]);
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

int getNumCores() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int worker_thread_count(int cores, int files) {
    int threads = cores;
    if (threads < 2) threads = 2;
    if (threads > 8) threads = 8;
    if (files < threads) threads = files;
    return threads;
}

std::vector<std::string> read_file_list(std::istream& in) {
    std::vector<std::string> files;
    while (!in.fail()) {
        if (files.size() >= kMaxListedFiles)
            throw std::runtime_error("Too many files on stdin to process\n");
        // A fresh string each time: a read that finds nothing leaves its target as it was.
        std::string line;
        std::getline(in, line);
        if (line.size() > 2) files.push_back(line);
    }
    if (files.empty()) throw std::runtime_error("No files given.\n");
    return files;
}

bool parse_batch_options(int argc, char** argv, batch_options_t* options) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const char* option = argv[i];
        if (std::strcmp(option, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(option, "--help") == 0) {
            options->help = true;
        } else if (std::strcmp(option, "--version") == 0) {
            options->version = true;
        } else if (std::strcmp(option, "--in-process") == 0) {
            options->decoder = DecoderSource::InProcess;
        } else {
            options->first_argument = i;
            return false;
        }
    }
    options->first_argument = i;
    return true;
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
