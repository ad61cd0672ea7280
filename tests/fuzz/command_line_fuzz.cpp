// Fuzz target: the decoder command of FfmpegStreamInput over arbitrary file names and
// decoder directories. The command is run by /bin/sh (through popen, as ProcessFile
// runs it) with a fake `ffmpeg` in the directory that prints its program path and its
// arguments NUL-separated; they must be exactly the directory's program, the name and
// the fixed options, each as one argument, whatever bytes the name and directory hold.
// Input: offset and duration (32-bit LE each, when the input is long enough), then the
// file name up to the first NUL byte, then the directory text (its NUL bytes dropped).
// The directory is created under a temporary root, so each path component is made
// creatable first: "." and ".." get a prefix and long components are shortened.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "input/ffmpeg_stream_input.h"

namespace {

// Exposes the offset and duration that ProcessFile would store before asking for the
// command.
class CommandSource : public FfmpegStreamInput {
  public:
    std::string Command(const char* name, int offset, int duration) {
        offset_seconds = offset;
        duration_seconds = duration;
        return GetCommandLine(name);
    }
};

// The temporary root, removed at exit. The text is never destroyed, so that the exit
// handler can still read it.
const std::string& Root() {
    static const std::string* const root = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/quorvel-fuzz-command-XXXXXX";
        FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr, "mkdtemp failed");
        return new std::string(pattern);
    }();
    static const bool registered = std::atexit([] {
                                       std::error_code ignored;
                                       std::filesystem::remove_all(Root(), ignored);
                                   }) == 0;
    (void)registered;
    return *root;
}

// The directory text as a creatable path: every component that is "." or ".." gets a
// prefix, and components are cut to 200 bytes (file systems take at most 255).
std::string Creatable(const std::string& text) {
    std::string path;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('/', start);
        std::string component = text.substr(start, end == std::string::npos ? end : end - start);
        if (component == "." || component == "..") component = "_" + component;
        if (component.size() > 200) component.resize(200);
        path += component;
        if (end == std::string::npos) break;
        path += '/';
        start = end + 1;
    }
    return path;
}

size_t QuotedLength(const std::string& text) {
    size_t length = text.size() + 2;
    for (char c : text)
        if (c == '\'') length += 3;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int offset = 0, duration = 0;
    size_t at = 0;
    if (size >= 8) {
        std::memcpy(&offset, data, 4);
        std::memcpy(&duration, data + 4, 4);
        at = 8;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + at, size - at);
    const size_t split = rest.find('\0');
    const std::string name = rest.substr(0, split);
    std::string directory_text;
    if (split != std::string::npos) {
        for (char c : rest.substr(split + 1))
            if (c != '\0') directory_text.push_back(c);
    }

    const std::string work = Root() + "/r";
    static std::string directory;  // ffmpegPath points into it while the command is built
    directory = work + "/" + Creatable(directory_text);
    ffmpegPath.store(directory.c_str());

    std::vector<std::string> expected = {
        directory + "/ffmpeg", "-i", name, "-ac", "1", "-ar", "11025", "-f", "s16le"};
    if (offset != 0 || duration != 0) {
        expected.insert(expected.end(),
                        {"-t", std::to_string(duration), "-ss", std::to_string(offset)});
    }
    expected.push_back("-");

    CommandSource source;
    const std::string command = source.Command(name.c_str(), offset, duration);
    ffmpegPath.store(nullptr);
    if (command.empty()) {
        // Only a command too long for its 4096-byte buffer is withheld.
        size_t length = QuotedLength(directory + "/ffmpeg") + QuotedLength(name) +
                        std::strlen(" -i  -ac 1 -ar 11025 -f s16le - 2>/dev/null");
        if (offset != 0 || duration != 0) {
            length += std::strlen(" -t  -ss ") + expected[10].size() + expected[12].size();
        }
        FUZZ_CHECK(length > 4095, "a command of %zu characters was withheld", length);
        return 0;
    }
    FUZZ_CHECK(command.size() <= 4095, "command of %zu characters", command.size());

    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        // A path the file system cannot hold (too long as a whole) cannot be run; the
        // text above has been checked all the same.
        std::filesystem::remove_all(work, error);
        return 0;
    }
    const std::string program = directory + "/ffmpeg";
    {
        std::ofstream script(program, std::ios::binary);
        script << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\"\n";
    }
    FUZZ_CHECK(chmod(program.c_str(), 0755) == 0, "chmod failed");

    FILE* pipe = popen(command.c_str(), "r");
    FUZZ_CHECK(pipe != nullptr, "popen failed");
    std::string output;
    char buffer[4096];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        output.append(buffer, n);
        if (n > 0) continue;
        // libFuzzer's timer signal interrupts the read now and then; that is no end.
        if (!std::ferror(pipe) || errno != EINTR) break;
        std::clearerr(pipe);
    }
    const int status = pclose(pipe);
    std::filesystem::remove_all(work, error);

    FUZZ_CHECK(status == 0, "the command exited with status %d: %s", status, command.c_str());
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(output.substr(start, end - start));
    FUZZ_CHECK(start == output.size(), "output after the last argument: %s", command.c_str());
    FUZZ_CHECK(arguments == expected, "%zu arguments, expected %zu, from %s", arguments.size(),
               expected.size(), command.c_str());
    return 0;
}
