// The framing of the records on standard output, and the stop signals' handlers.
#include "quorvel-codegen/record_output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The signals that stop a run.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The closing texts, as literals: the handlers may not allocate.
const char* ClosingBytes(RecordFormat format, Separator separator, bool any_written) {
    if (format == RecordFormat::kLines) return "";
    if (!any_written) return "[\n]\n";
    return separator == Separator::kBeforeNext ? "\n]\n" : "]\n";
}

// What standard output holds, shared by the writing thread and the handlers. Whoever
// moves it from kNothingWritten or kOpen to kClosed writes the closing text; only the
// writer moves it to kWriting and back.
enum OutputState : int {
    kNothingWritten,  // no record yet
    kOpen,            // records written, more to come
    kWriting,         // a record is being written
    kClosed,          // complete, or being closed by whoever closed it
};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers need lock-free atomics");
std::atomic<int> g_state{kNothingWritten};
std::atomic<int> g_stop_signal{0};

// Set before the handlers are installed, only read afterwards.
RecordFormat g_format = RecordFormat::kArray;
Separator g_separator = Separator::kBeforeNext;
bool g_erase_progress_line = false;
int g_count = 0;

// Records written, counted by the writing thread alone.
int g_written = 0;

// Writes all of the bytes, going on after interruptions and short writes. Gives false on
// an error (errno tells which), when the output is lost anyway. Async-signal-safe.
bool WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Holds SIGPIPE back on the calling thread (with SIG_UNBLOCK, lets it through again).
// SIGPIPE from a write to a pipe without a reader goes to the writing thread, which then
// gets EPIPE instead and decides: a stopped run keeps the status of its stop signal when
// a reader stopped by the same Ctrl-C has gone. Async-signal-safe.
void MaskBrokenPipe(int how) {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(how, &broken_pipe, nullptr);
}

// Closes the output (the caller has moved the state to kClosed) and ends the process.
// Async-signal-safe.
[[noreturn]] void CloseAndExit(bool any_written, int status) {
    MaskBrokenPipe(SIG_BLOCK);
    if (g_erase_progress_line) WriteAll(STDERR_FILENO, "\r\033[K", 4);
    const char* closing = ClosingBytes(g_format, g_separator, any_written);
    WriteAll(STDOUT_FILENO, closing, std::strlen(closing));
    _exit(status);
}

void OnStopSignal(int number) {
    int first = 0;
    const bool is_first = g_stop_signal.compare_exchange_strong(first, number);
    const int status = 128 + (is_first ? number : first);
    int state = g_state.load();
    while (state == kNothingWritten || state == kOpen) {
        if (g_state.compare_exchange_weak(state, kClosed)) CloseAndExit(state == kOpen, status);
    }
    // During a record its writer closes the output once the record is complete; a second
    // signal does not wait for that.
    if (state == kWriting && is_first) return;
    _exit(status);
}

}  // namespace

std::string FramedRecord(const std::string& record, RecordFormat format, Separator separator,
                         int count, int done) {
    if (format == RecordFormat::kLines) return record + "\n";
    const bool first = done == 1, last = done == count;
    std::string bytes;
    if (separator == Separator::kBeforeNext) {
        bytes = (first ? "[\n" : ",\n") + record;
        if (last) bytes += "\n]\n";
    } else {
        bytes = (first ? "[\n" : "") + record + (last ? "\n]\n" : ",\n");
    }
    return bytes;
}

std::string ClosingText(RecordFormat format, Separator separator, int written) {
    return ClosingBytes(format, separator, written > 0);
}

BatchOutput::BatchOutput(RecordFormat format, Separator separator, bool erase_progress_line) {
    g_format = format;
    g_separator = separator;
    g_erase_progress_line = erase_progress_line;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    // One handler at a time on a thread; system calls interrupted by it go on.
    sigemptyset(&action.sa_mask);
    for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (int number : kStopSignals) {
        // A signal ignored by whoever started the program (nohup, a background job of a
        // shell without job control) stays ignored.
        struct sigaction previous;
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

void BatchOutput::SetRecordCount(int count) { g_count = count; }

void BatchOutput::Write(const std::string& record) {
    int state = g_state.load();
    do {
        if (state == kClosed) {
            // A handler is closing the output and ending the process; the run must not end
            // first with a status of its own.
            if (StopSignal() != 0) {
                for (;;) pause();
            }
            return;  // the output is complete
        }
    } while (!g_state.compare_exchange_weak(state, kWriting));
    bool any_written = state == kOpen;
    if (StopSignal() == 0) {
        ++g_written;
        const std::string bytes = FramedRecord(record, g_format, g_separator, g_count, g_written);
        // Without a reader the run ends by SIGPIPE, as it always has, unless a stop signal
        // has come meanwhile; this thread starts no decoder, which would inherit the mask.
        MaskBrokenPipe(SIG_BLOCK);
        if (!WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()) && errno == EPIPE &&
            StopSignal() == 0)
            MaskBrokenPipe(SIG_UNBLOCK);  // the pending SIGPIPE ends the process
        any_written = true;
        if (g_written == g_count) {
            // The output is complete; a stop signal that came meanwhile still sets the
            // status, as it would a moment later.
            g_state.store(kClosed);
            if (StopSignal() != 0) _exit(128 + StopSignal());
            return;
        }
        g_state.store(kOpen);
        if (StopSignal() == 0) return;
        // A signal came during the record. Its handler may be looking at the state only
        // now and close the output itself; whoever moves it to kClosed does.
        state = kOpen;
        if (!g_state.compare_exchange_strong(state, kClosed)) {
            for (;;) pause();  // the handler is closing the output and ending the process
        }
    } else {
        g_state.store(kClosed);  // the signal came first: this record is left out
    }
    CloseAndExit(any_written, 128 + StopSignal());
}

int BatchOutput::StopSignal() { return g_stop_signal.load(); }
