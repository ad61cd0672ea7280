// The progress line: its text and its drawing on a terminal.
#include "common/progress_line.h"

#include <cmath>

namespace {

// "\r" goes back to the start of the line; ESC [ K erases from there to its end.
const char kEraseToEnd[] = "\033[K";

// Seconds as M:SS, or H:MM:SS from an hour on; "--:--" beyond 99:59:59.
std::string Duration(double seconds) {
    if (!(seconds >= 0.0) || seconds > 359999.0) return "--:--";
    const long whole = static_cast<long>(std::ceil(seconds));
    char text[48];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

std::string ProgressLine::Text(int done, int total, double elapsed_seconds) {
    const bool known = done > 0 && elapsed_seconds > 0.0;
    const double rate = known ? done / elapsed_seconds : 0.0;
    const std::string left = known ? Duration((total - done) / rate) : Duration(-1.0);
    char text[96];
    std::snprintf(text, sizeof text, "%d/%d files, %.1f files/s, %s left", done, total, rate,
                  left.c_str());
    return text;
}

void ProgressLine::Show(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::fprintf(stream_, "\r%s%s", text.c_str(), kEraseToEnd);
    std::fflush(stream_);
    shown_ = true;
}

void ProgressLine::Erase() {
    std::lock_guard<std::mutex> guard(mutex_);
    EraseLocked();
}

void ProgressLine::Message(const char* text) {
    std::lock_guard<std::mutex> guard(mutex_);
    EraseLocked();
    std::fprintf(stream_, "%s\n", text);
    std::fflush(stream_);
}

void ProgressLine::EraseLocked() {
    if (!shown_) return;
    std::fprintf(stream_, "\r%s", kEraseToEnd);
    std::fflush(stream_);
    shown_ = false;
}
