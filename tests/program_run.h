// RunProgram: runs a built program as a child process with a given standard input and
// captures its exit status, standard output and standard error, for the tests that
// drive quorvel-codegen from outside. The child gets nothing but its three standard
// streams (every other descriptor of the test process is closed before exec), so what
// its decoder children inherit is what the program itself leaves open.
//
// AdoptOrphans makes the test process the reaper of its orphaned descendants, so that a
// decoder left running (or unreaped) by the program comes back to the test when the
// program exits; RemainingChildren then tells whether any such process is left.
#ifndef QUORVEL_TESTS_PROGRAM_RUN_H
#define QUORVEL_TESTS_PROGRAM_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct ProgramResult {
    int status;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ProgramOptions {
    std::string path_prefix;    // put first on PATH (the directory of a fake decoder)
    bool replace_path = false;  // PATH is path_prefix alone
    bool as_nobody = false;     // drop root rights to uid/gid 65534 before exec (if root)
    std::string stdout_path{};  // where standard output goes instead (then not read back)
};

// Runs program with args; input is written to the file stdin_path, output and errors go
// to out_path and err_path, which are read back.
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input, const std::string& scratch,
                                const ProgramOptions& options = ProgramOptions()) {
    const std::string in_path = scratch + "/stdin",
                      out_path =
                          options.stdout_path.empty() ? scratch + "/stdout" : options.stdout_path,
                      err_path = scratch + "/stderr";
    {
        std::ofstream in(in_path, std::ios::binary);
        in.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::vector<std::string> copies;
    copies.push_back(program);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const char* old_path = std::getenv("PATH");
    std::string path = "PATH=" + options.path_prefix;
    if (!options.replace_path) {
        path += (options.path_prefix.empty() ? "" : ":");
        path += old_path != nullptr ? old_path : "/usr/bin:/bin";
    }

    const pid_t child = fork();
    if (child == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(120);
        if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err, STDERR_FILENO) < 0)
            _exit(121);
        const long most = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
            close(static_cast<int>(fd));
        if (options.as_nobody && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(122);
        }
        putenv(&path[0]);
        execv(argv[0], argv.data());
        _exit(123);
    }
    ProgramResult result;
    int wait_status = 0;
    result.status = -2;
    if (child > 0 && waitpid(child, &wait_status, 0) == child)
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (options.stdout_path.empty()) result.out = ReadWholeFile(out_path);
    result.err = ReadWholeFile(err_path);
    return result;
}

// The elements of the JSON array that quorvel-codegen prints: "[", one element per line
// with a comma after all but the last, "]". Sets *problem (and returns what was found so
// far) when the framing is broken or the array is not closed.
inline std::vector<std::string> ArrayElements(const std::string& out, std::string* problem) {
    std::vector<std::string> elements;
    problem->clear();
    if (out.compare(0, 2, "[\n") != 0) {
        *problem = "the output does not open an array";
        return elements;
    }
    size_t start = 2;
    for (;;) {
        const size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            *problem = "the array is not closed";
            return elements;
        }
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line == "]") break;
        const bool comma = !line.empty() && line.back() == ',';
        if (comma) line.pop_back();
        elements.push_back(line);
        const bool last = out.compare(start, std::string::npos, "]\n") == 0;
        if (comma == last) {
            *problem = "bad comma after element " + std::to_string(elements.size() - 1);
            return elements;
        }
    }
    if (start != out.size()) *problem = "output after the closing bracket";
    return elements;
}

// The record without its two timings, which differ from run to run.
inline std::string WithoutTimes(const std::string& record) {
    std::string text = record;
    for (const char* key : {"\"codegen_time\":", "\"decode_time\":"}) {
        const size_t at = text.find(key);
        if (at == std::string::npos) continue;
        const size_t from = at + std::string(key).size();
        text.erase(from, text.find_first_of(",}", from) - from);
    }
    return text;
}

// The tag of a JSON record, or -1.
inline int RecordTag(const std::string& record) {
    const size_t at = record.rfind("\"tag\":");
    if (at == std::string::npos) return -1;
    return std::atoi(record.c_str() + at + 6);
}

// The number of descriptors the test process has open (Linux), or -1. It includes ".",
// ".." and the descriptor of the listing itself, the same every time, so two counts
// compare.
inline int OpenDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
}

// Makes orphaned descendants of the test process its own children (Linux).
inline bool AdoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// The number of children of the test process that are still there: reaps the exited ones
// (zombies) and counts them, and counts those still running after a grace period of
// wait_ms for them to end. 0 means no process was left behind.
inline int RemainingChildren(int wait_ms = 2000) {
    int found = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++found;  // a zombie nobody reaped
            continue;
        }
        if (pid < 0 && errno == ECHILD) return found;
        // Children exist and are running.
        if (std::chrono::steady_clock::now() > deadline) return found + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

#endif
