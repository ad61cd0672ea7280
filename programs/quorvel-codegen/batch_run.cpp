// The batch run of quorvel-codegen: the files' jobs on the worker pool and result
// collection; record_output.cpp frames the records and handles the stop signals.
#include "quorvel-codegen/batch_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "common/progress_line.h"
#include "common/worker_pool.h"
#include "job/codegen_file.h"
#include "job/input_problem.h"
#include "quorvel-codegen/options.h"
#include "quorvel-codegen/record_output.h"

namespace {

const char kUnknownFailure[] = "Unknown failure occurred";

// Tool version, set by the build.
#ifndef QUORVEL_TOOL_VERSION
#error "QUORVEL_TOOL_VERSION must be defined by the build"
#endif

// Standard error of the program: every message goes through it, so that a message never
// lands in the middle of the progress line. Never destroyed: a detached worker may still
// be reporting a failure when the process exits after another.
ProgressLine& standard_error() {
    static ProgressLine* const line = new ProgressLine(stderr);
    return *line;
}

// How often the progress line is redrawn at most.
constexpr std::chrono::milliseconds kProgressInterval(250);

// What every file's job is run with.
struct JobSettings {
    int start_offset;
    int duration;
    DecoderSource decoder;
    const char* program;  // the program's name, for messages
};

// The outcome of one file: its result, and the exit status it asks for: 0 for a normal
// result, 1 when the pipeline threw a runtime error, 2 for any other exception (the
// result is then an error result with the failure's message).
struct FileOutcome {
    FileJobResult result;
    int failure = 0;
};

// The error result for a file whose job threw.
FileJobResult failure_result(const char* message, const char* filename, int tag) {
    FileJobResult result;
    result.error = message;
    result.filename = filename;
    result.tag = tag;
    return result;
}

// Whether standard output and standard error are the same file (2>&1).
bool output_shared_with_errors() {
    struct stat out, err;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// A file name as a message shows it: control bytes, which would move the cursor or hide
// what follows on a terminal, as C escapes: a.mp3\r for a name from a list with Windows
// line endings.
std::string printable_name(const char* name) {
    std::string text;
    for (const char* at = name; *at != '\0'; ++at) {
        const unsigned char byte = static_cast<unsigned char>(*at);
        if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

// Runs the job of one file; a failure thrown by the pipeline is reported on standard
// error and turned into an error result, so that the other files still run. A file that
// gave no audio because it is missing, a directory or empty is named on standard error
// with its problem (its record does not tell). Throws only when not even that result can
// be made (out of memory).
FileOutcome run_job(const char* filename, int tag, const JobSettings& settings) {
    FileOutcome outcome;
    try {
        outcome.result =
            RunFileJob(filename, settings.start_offset, settings.duration, tag, settings.decoder);
        if (outcome.result.error) {
            const char* problem = DescribeInputProblem(FindInputProblem(filename));
            if (problem != nullptr) {
                standard_error().Message((std::string(settings.program) + ": " +
                                          printable_name(filename) + ": " + problem)
                                             .c_str());
            }
        }
    } catch (const std::runtime_error& error) {
        standard_error().Message(error.what());
        std::string message = error.what();
        if (!message.empty() && message.back() == '\n') message.pop_back();
        outcome.result = failure_result(message.c_str(), filename, tag);
        outcome.failure = 1;
    } catch (...) {
        standard_error().Message(kUnknownFailure);
        outcome.result = failure_result(kUnknownFailure, filename, tag);
        outcome.failure = 2;
    }
    return outcome;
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
    const JobSettings settings{count > 1 ? std::atoi(arguments[1]) : 0,
                               count > 2 ? std::atoi(arguments[2]) : 0, options.decoder, argv[0]};
    // The fourth number would hold back that many names at the end of the list; no
    // such selection is offered, so only 0 is accepted.
    const int held_back = count > 3 ? std::atoi(arguments[3]) : 0;
    if (held_back != 0) {
        std::fprintf(stderr, kBatchUsage, argv[0]);
        return 255;
    }
    // The numbers are read as before, text that is not a number included, but such text
    // is pointed out: "quorvel-codegen a.ogg b.ogg" fingerprints a.ogg alone.
    const char* const kNumberNames[] = {"start offset", "duration", "fourth number"};
    for (int i = 1; i < count && i <= 3; ++i) {
        const std::string warning = number_argument_warning(kNumberNames[i - 1], arguments[i]);
        if (!warning.empty())
            standard_error().Message((std::string(argv[0]) + ": warning: " + warning).c_str());
    }
    // Code times hold 32 bits: a later start is refused for every file with audio there.
    if (settings.start_offset > Codegen::kMaxStartOffset) {
        standard_error().Message((std::string(argv[0]) + ": warning: start offset " +
                                  std::to_string(settings.start_offset) + " is past " +
                                  std::to_string(Codegen::kMaxStartOffset) +
                                  ", the latest whose code times fit; audio there is refused "
                                  "(\"Start offset too large\")")
                                     .c_str());
    }

    const bool list_mode = std::strcmp(arguments[0], "-s") == 0;
    // With -s and standard error on a terminal, the progress line is drawn there.
    const bool progress = list_mode && isatty(STDERR_FILENO) == 1;
    // From here on a stop signal ends the run with the records written so far. Elsewhere
    // than on a terminal the comma waits for the next record, so that a stopped run still
    // leaves a complete array; on a terminal each record line is completed at once, for
    // the person watching it (and the progress line below it), and so it is when standard
    // error goes to the same file (2>&1), whose messages would otherwise land in the
    // middle of a line.
    const bool terminal_output = isatty(STDOUT_FILENO) == 1;
    BatchOutput output(options.json_lines ? RecordFormat::kLines : RecordFormat::kArray,
                       terminal_output || output_shared_with_errors() ? Separator::kAfterRecord
                                                                      : Separator::kBeforeNext,
                       progress);
    std::vector<std::string> list;
    if (!list_mode) {
        list.push_back(arguments[0]);
    } else {
        list = read_file_list(std::cin);
    }
    // Shared with the workers, which may outlive this function after a failure.
    const auto files = std::make_shared<const std::vector<std::string>>(std::move(list));
    const int file_count = static_cast<int>(files->size());
    output.SetRecordCount(file_count);

    // The last files of the list start first, one per worker; each worker hands its result
    // over before it starts on the next file. A name is the path up to its first NUL byte.
    // After a stop signal no file starts: the empty outcome is never written.
    WorkerPool<FileOutcome> pool(file_count, worker_thread_count(getNumCores(), file_count),
                                 WorkerPool<FileOutcome>::Backlog::kHandOver,
                                 [files, settings](int task) {
                                     if (BatchOutput::StopSignal() != 0) return FileOutcome();
                                     const int index = static_cast<int>(files->size()) - 1 - task;
                                     return run_job((*files)[index].c_str(), index, settings);
                                 });

    // With the progress line, this loop redraws it at most every kProgressInterval, waking
    // for it only then; otherwise it sleeps until a worker is done. Records on a terminal
    // standard output first erase the line.
    const bool erase_before_record = progress && terminal_output;
    const auto started = std::chrono::steady_clock::now();
    auto next_draw = started + kProgressInterval;
    int printed = 0;
    int status = 0;
    auto draw_progress = [&] {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> elapsed = now - started;
        standard_error().Show(ProgressLine::Text(printed, file_count, elapsed.count()));
        next_draw = now + kProgressInterval;
    };

    while (printed < file_count) {
        FileOutcome outcome;
        if (!pool.TakeFinished(&outcome, progress ? &next_draw : nullptr)) {
            draw_progress();
            continue;
        }
        if (outcome.failure > status) status = outcome.failure;
        ++printed;
        const std::string record = RecordJson(outcome.result);
        if (erase_before_record) standard_error().Erase();
        output.Write(record);
        if (progress && std::chrono::steady_clock::now() >= next_draw) draw_progress();
    }
    if (progress) standard_error().Erase();
    return status;
}

}  // namespace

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
