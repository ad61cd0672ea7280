// Builds the decoder command for FfmpegStreamInput and tests names for audio extensions.
#include "input/ffmpeg_stream_input.h"

#include <cctype>
#include <cstdio>
#include <cstring>

std::atomic<const char*> ffmpegPath{nullptr};

namespace {

// The text as one shell word that the shell does not interpret: enclosed in single
// quotes, with every single quote inside written as '\'' (close, escaped quote, open).
std::string shell_quote(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('\'');
    return quoted;
}

// Size of the command buffer; the longest command that runs is one byte shorter.
constexpr size_t kCommandBufferSize = 4096;

}  // namespace

FfmpegStreamInput::FfmpegStreamInput() {}

FfmpegStreamInput::~FfmpegStreamInput() {}

std::string FfmpegStreamInput::GetName() { return "ffmpeg"; }

std::string FfmpegStreamInput::GetCommandLine(const char* filename) {
    const char* directory = ffmpegPath.load();
    // Without a directory the shell finds the program on the search path.
    const std::string program =
        directory != nullptr ? shell_quote(std::string(directory) + "/ffmpeg") : "ffmpeg";
    const std::string input = shell_quote(filename);

    char command[kCommandBufferSize];
    std::memset(command, 0, sizeof command);
    int length;
    if (offset_seconds != 0 || duration_seconds != 0) {
        length = std::snprintf(command, sizeof command,
                               "%s -i %s -ac 1 -ar 11025 -f s16le -t %d -ss %d - 2>/dev/null",
                               program.c_str(), input.c_str(), duration_seconds, offset_seconds);
    } else {
        length = std::snprintf(command, sizeof command,
                               "%s -i %s -ac 1 -ar 11025 -f s16le - 2>/dev/null", program.c_str(),
                               input.c_str());
    }
    // A cut command could end inside a quoted word and run something else entirely, so a
    // command that does not fit is not run at all.
    if (length < 0 || static_cast<size_t>(length) >= sizeof command) return std::string();
    return std::string(command, static_cast<size_t>(length));
}

namespace FFMPEG {

bool IsAudioFile(const char* filename) {
    static const char* const kExtensions[] = {".mp3",  ".m4a", ".mp4", ".aif", ".aiff",
                                              ".flac", ".au",  ".wav", ".aac", ".flv"};
    if (filename == nullptr) return false;
    const size_t length = std::strlen(filename);
    for (const char* extension : kExtensions) {
        const size_t extension_length = std::strlen(extension);
        if (extension_length > length) continue;
        const char* tail = filename + (length - extension_length);
        bool match = true;
        for (size_t i = 0; i < extension_length; ++i) {
            if (std::tolower(static_cast<unsigned char>(tail[i])) !=
                std::tolower(static_cast<unsigned char>(extension[i]))) {
                match = false;
                break;
            }
        }
        if (match) return true;
    }
    return false;
}

}  // namespace FFMPEG
