// The progress line of a batch run on a terminal: files done of all, files per second and
// the time left, redrawn in place on standard error. Messages written through it erase the
// line first, so that a message never ends up in the middle of it.
#ifndef QUORVEL_PROGRAMS_PROGRESS_LINE_H
#define QUORVEL_PROGRAMS_PROGRESS_LINE_H

#include <cstdio>
#include <mutex>
#include <string>

class ProgressLine {
  public:
    // The text of the line for done of total files after elapsed_seconds, for example
    // "12/40 files, 3.1 files/s, 0:09 left". The time left is "--:--" while it cannot be
    // told (nothing done yet) or would be more than 99:59:59.
    static std::string Text(int done, int total, double elapsed_seconds);

    explicit ProgressLine(FILE* stream) : stream_(stream) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Replaces the line on the terminal with text: carriage return, text, erase to the end
    // of the line.
    void Show(const std::string& text);
    // Erases the line if it is shown (carriage return, erase line).
    void Erase();
    // Erases the line, then writes text and a line feed; the next Show draws the line
    // again below it.
    void Message(const char* text);

  private:
    void EraseLocked();

    std::mutex mutex_;
    FILE* const stream_;
    bool shown_ = false;
};

#endif
