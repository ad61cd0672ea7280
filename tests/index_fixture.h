// Test material for the index file: a fresh folder per test, code strings of synthetic
// recordings, and a body run in a child process (to read as another user, in a mount
// namespace of its own, or as one of several writers).
#ifndef QUORVEL_TESTS_INDEX_FIXTURE_H
#define QUORVEL_TESTS_INDEX_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "match/index_store.h"
#include "match_signals.h"

namespace index_fixture {

// A new folder under the test's temporary folder, removed with all it holds.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "quorvel-index-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void CopyFile(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << FileBytes(from);
}

// Code strings of 8 different synthetic recordings of 20 s.
inline const std::vector<std::string>& CodeStrings() {
    static const std::vector<std::string> strings = [] {
        std::vector<std::string> out;
        for (uint32_t seed = 0; seed < 8; ++seed) {
            out.push_back(match_signals::CodeStringOf(test_signals::Music(20 * 11025, 300 + seed)));
        }
        return out;
    }();
    return strings;
}

// References named prefix0, prefix1, ... from the code strings in turn, from number first.
inline std::vector<match::IndexStore::NewReference> References(const std::string& prefix, int count,
                                                               int first = 0) {
    std::vector<match::IndexStore::NewReference> refs;
    for (int n = first; n < first + count; ++n) {
        refs.push_back({prefix + std::to_string(n),
                        match::ParseCodeString(CodeStrings()[n % CodeStrings().size()])});
    }
    return refs;
}

// What a body run in a child process gave: its exit code (0 done, 1 failed, kSkipped
// could not be set up) and its message.
struct ChildResult {
    int code = -1;
    std::string message;
};
constexpr int kSkipped = 77;

// Runs body in a forked child. body returns "" when all went as expected, otherwise
// what went wrong; it may _exit(kSkipped) when what it needs is not there. An exception
// is a failure with its message. The child never returns into the test.
inline ChildResult RunInChild(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return {-1, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        std::string message;
        try {
            message = body();
        } catch (const std::exception& error) {
            message = std::string("exception: ") + error.what();
        }
        if (write(pipe_ends[1], message.data(), message.size()) < 0) _exit(2);
        _exit(message.empty() ? 0 : 1);
    }
    close(pipe_ends[1]);
    ChildResult result;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
        result.message.append(buffer, got);
    close(pipe_ends[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace index_fixture

#endif
