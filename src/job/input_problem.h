// Why a named input gave no audio, as far as the file system tells: the name is missing,
// a directory or an empty file. A file job reports all of these, and a file that is not
// audio, with the same "could not decode" record; the programs use this to tell the user
// which it was.
#ifndef QUORVEL_JOB_INPUT_PROBLEM_H
#define QUORVEL_JOB_INPUT_PROBLEM_H

enum class InputProblem {
    kNone,       // a file with contents, something else (a device, a pipe), or unknown
    kMissing,    // nothing of that name (or a path through something that is no directory)
    kDirectory,  // a directory
    kEmpty,      // a regular file of 0 bytes
};

// Looks the path up (following symbolic links: a link to nothing is missing). A path that
// cannot be looked up for another reason, such as a directory without search permission,
// gives kNone: the decoder may have failed for a reason of its own.
InputProblem FindInputProblem(const char* path);

// A short text for a message after the file name: "no such file", "is a directory",
// "is empty"; nullptr for kNone.
const char* DescribeInputProblem(InputProblem problem);

#endif
