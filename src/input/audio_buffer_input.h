// Sample source over a private copy of a float buffer the caller already holds, so
// that stages written against a source can run on data computed in memory.
#ifndef QUORVEL_INPUT_AUDIO_BUFFER_INPUT_H
#define QUORVEL_INPUT_AUDIO_BUFFER_INPUT_H

#include <string>

#include "input/audio_stream_input.h"

class AudioBufferInput : public AudioStreamInput {
  public:
    AudioBufferInput();

    std::string GetName() override;
    std::string GetCommandLine(const char* filename) override;

    // Replaces the buffer with a copy of count floats of source.
    void SetBuffer(const float* source, unsigned int count);
    // Writes the count, the value 1 and the samples as 32-bit little-endian words.
    void SaveBuffer(const char* path);
};

#endif
