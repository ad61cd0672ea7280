// Sample source that runs the external decoder program (ffmpeg) as a child process
// and reads the mono 11025 Hz s16le PCM it writes on its standard output.
#ifndef QUORVEL_INPUT_FFMPEG_STREAM_INPUT_H
#define QUORVEL_INPUT_FFMPEG_STREAM_INPUT_H

#include <atomic>
#include <string>

#include "input/audio_stream_input.h"

// Directory holding the decoder program, without a trailing slash. Null until set;
// while null the program "ffmpeg" is looked up on the search path. Last writer wins,
// and a text once stored must stay valid for the life of the process.
extern std::atomic<const char*> ffmpegPath;

class FfmpegStreamInput : public AudioStreamInput {
  public:
    FfmpegStreamInput();
    ~FfmpegStreamInput() override;

    std::string GetName() override;
    std::string GetCommandLine(const char* filename) override;
};

namespace FFMPEG {
// True if the name ends, ignoring ASCII case, in one of the usual audio extensions.
bool IsAudioFile(const char* filename);
}  // namespace FFMPEG

#endif
