// Abstract sample source: owns one float sample buffer (mono, 11025 Hz) and fills it
// from a stream of signed 16-bit little-endian PCM, read from a child process, a raw
// file or standard input. Concrete sources decide which command produces the stream.
#ifndef QUORVEL_INPUT_AUDIO_STREAM_INPUT_H
#define QUORVEL_INPUT_AUDIO_STREAM_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class AudioStreamInput {
  public:
    AudioStreamInput();
    virtual ~AudioStreamInput();

    AudioStreamInput(const AudioStreamInput&) = delete;
    AudioStreamInput& operator=(const AudioStreamInput&) = delete;

    // Runs GetCommandLine(filename) and reads its standard output as PCM. True only
    // if the stream was read without error and the command exited with status 0.
    // Whatever was read stays in the buffer even when the result is false.
    virtual bool ProcessFile(const char* filename, int offset_seconds = 0,
                             int duration_seconds = 0);
    virtual std::string GetName() = 0;
    virtual bool IsSupported(const char* filename);
    // The shell command whose standard output is the PCM stream of the file. An empty
    // command means that no command can be run for this file.
    virtual std::string GetCommandLine(const char* filename) = 0;

    // Reads the stream to its end; true unless the stream's error indicator is set.
    bool ProcessFilePointer(FILE* stream);
    bool ProcessRawFile(const char* path);
    bool ProcessStandardInput();

    const float* Samples() const { return samples; }
    unsigned int SampleCount() const { return sample_count; }

  protected:
    // Releases the buffer so that a new processing call starts from an empty source.
    void ReleaseBuffer();
    // Replaces the buffer with the 16-bit samples of the blocks, in order (counts[b] values
    // of block b), each converted to v / 32768. Every block is released as soon as it has
    // been converted, so the blocks and the float buffer are never both whole in memory.
    void StoreBlocks(std::vector<std::unique_ptr<int16_t[]>>& blocks,
                     const std::vector<size_t>& counts);

    float* samples;
    unsigned int sample_count;
    int offset_seconds;
    int duration_seconds;
};

#endif
