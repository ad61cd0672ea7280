// Sample source that decodes the file inside this process with the decoder program's own
// libraries (libavformat, libavcodec, libavfilter) and gives, sample for sample, the PCM
// that `ffmpeg -i F -ac 1 -ar 11025 -f s16le [-t D -ss S] -` writes. A file it cannot
// decode exactly as the program would is refused, so that the caller can run the program.
#ifndef QUORVEL_INPUT_LIBAV_STREAM_INPUT_H
#define QUORVEL_INPUT_LIBAV_STREAM_INPUT_H

#include <string>

#include "input/audio_stream_input.h"

class LibavStreamInput : public AudioStreamInput {
  public:
    LibavStreamInput();
    ~LibavStreamInput() override;

    // Decodes the file (offset and duration in whole seconds, both 0 for the whole file,
    // applied to the output as the program applies -ss and -t), handing the PCM to sink
    // as it leaves the conversion. True when the file was read to its end, or to the end
    // of the excerpt, without a decoding error. Nothing is printed. When the result is
    // false the samples decoded so far have been handed on; when the file is refused
    // (Refused() below) they are not the program's and must be dropped.
    bool StreamFile(const char* filename, int offset_seconds, int duration_seconds,
                    PcmSink* sink) override;
    // StreamFile into the buffer, which stays empty for a refused file.
    bool ProcessFile(const char* filename, int offset_seconds = 0,
                     int duration_seconds = 0) override;
    std::string GetName() override;
    // No command: the decoding runs in this process.
    std::string GetCommandLine(const char* filename) override;

    // True after StreamFile or ProcessFile when the file holds something this source
    // cannot decode exactly as the program would (several audio streams, a change of
    // format within the stream, a failure the program would stop on, ...), which may be
    // found at any point of the file. The file should then be decoded with the program.
    bool Refused() const { return refused_; }

  private:
    bool refused_;
};

// Creates a LibavStreamInput; the entry point of the loadable in-process decoder module.
extern "C" AudioStreamInput* quorvel_new_libav_stream_input();
// Refused() of a source made by quorvel_new_libav_stream_input.
extern "C" bool quorvel_libav_stream_input_refused(const AudioStreamInput* source);

#endif
