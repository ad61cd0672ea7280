// The records of quorvel-codegen on standard output: their framing (one JSON array, or
// JSON Lines), and what becomes of the output when the run is stopped by SIGINT, SIGTERM
// or SIGHUP: the records written so far stay, the one being written is completed, the
// array is closed, and the program exits with 128 + the signal number.
#ifndef QUORVEL_PROGRAMS_CODEGEN_RECORD_OUTPUT_H
#define QUORVEL_PROGRAMS_CODEGEN_RECORD_OUTPUT_H

#include <string>

enum class RecordFormat {
    kArray,  // "[", the records one per line with commas between them, "]"
    kLines,  // one record per line, nothing else
};

// When, in an array, the comma and line feed between two records are written.
enum class Separator {
    // With the next record (",\n" before it): whatever has been written is a complete
    // array once "\n]\n" follows, so a stopped run can still close it.
    kBeforeNext,
    // Right after the record (",\n" after it, as long as more are to come): every record
    // line is complete as soon as it is written, for a person watching a terminal.
    kAfterRecord,
};

// The bytes written for the done-th record (from 1) of count: the record with the
// framing before and after it. The bytes of a whole run are the same either way.
std::string FramedRecord(const std::string& record, RecordFormat format, Separator separator,
                         int count, int done);

// What ends the output of a run stopped after written of its records: "[\n]\n" for an
// array of none, "\n]\n" (or "]\n" after an early separator) for the others; nothing for
// JSON Lines, whose lines are complete.
std::string ClosingText(RecordFormat format, Separator separator, int written);

// Standard output of the batch run, and the handlers of SIGINT, SIGTERM and SIGHUP.
//
// A stop signal ends the process from its handler when no record is being written (after
// closing the output); during a record, the handler leaves the closing to Write, which
// completes the record first. A second stop signal exits at once, with the output closed
// only if no record was being written. The handlers use nothing but lock-free atomics,
// pthread_sigmask, write(2) and _exit(2), so they may interrupt any thread at any point;
// no signal is blocked, so the decoder processes start with the mask they would have
// anyway.
class BatchOutput {
  public:
    // Installs the handlers. erase_progress_line: standard error is a terminal that may
    // show the progress line, which a stop erases. Once per process.
    BatchOutput(RecordFormat format, Separator separator, bool erase_progress_line);
    BatchOutput(const BatchOutput&) = delete;
    BatchOutput& operator=(const BatchOutput&) = delete;

    // The number of records the run will write, once it is known (before the first Write).
    void SetRecordCount(int count);

    // Writes the next record with its framing to standard output. Once a stop signal has
    // come, it closes the output and exits the process with 128 + the number of the first
    // stop signal: after the record if the signal came while it was being written,
    // instead of it if the signal came before. A reader that has gone away ends the
    // process by SIGPIPE, as ever, unless a stop signal has come (a consumer killed by the
    // same Ctrl-C): the stop's status stays. Call it from a thread that starts no decoder.
    void Write(const std::string& record);

    // The number of the first stop signal received, 0 while none has come. Safe to call
    // from any thread.
    static int StopSignal();
};

#endif
