// The input problems a file name can have, found with stat(2).
#include "job/input_problem.h"

#include <sys/stat.h>

#include <cerrno>

InputProblem FindInputProblem(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        // ENOTDIR means a parent in the path is not a directory, as in song.wav/x when song.wav is
        // a file.
        return errno == ENOENT || errno == ENOTDIR ? InputProblem::kMissing : InputProblem::kNone;
    }
    if (S_ISDIR(info.st_mode)) return InputProblem::kDirectory;
    // Pipes and devices can report size 0 and still deliver data, so size counts only for regular
    // files.
    if (S_ISREG(info.st_mode) && info.st_size == 0) return InputProblem::kEmpty;
    return InputProblem::kNone;
}

const char* DescribeInputProblem(InputProblem problem) {
    switch (problem) {
        case InputProblem::kMissing:
            return "no such file";
        case InputProblem::kDirectory:
            return "is a directory";
        case InputProblem::kEmpty:
            return "is empty";
        case InputProblem::kNone:
            break;
    }
    // Reached for kNone, so callers must test for null before printing.
    return nullptr;
}
