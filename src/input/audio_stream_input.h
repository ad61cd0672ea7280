// Abstract sample source: reads a stream of signed 16-bit little-endian PCM (mono,
// 11025 Hz) from a child process, a raw file or standard input, and either hands it on
// piece by piece as it is read (the Stream calls, to a PcmSink) or keeps it whole in one
// float sample buffer (the Process calls). Concrete sources decide which command
// produces the stream.
#ifndef QUORVEL_INPUT_AUDIO_STREAM_INPUT_H
#define QUORVEL_INPUT_AUDIO_STREAM_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Takes the PCM of a source as it is read: 16-bit values in the host's byte order, in
// the order of the stream, in pieces of any size. An exception thrown by Take ends the
// reading and propagates from the Stream call, after the source has released what it
// holds (a child process is waited for).
class PcmSink {
  public:
    virtual ~PcmSink() = default;
    virtual void Take(const int16_t* values, size_t count) = 0;
};

class AudioStreamInput {
  public:
    AudioStreamInput();
    virtual ~AudioStreamInput();

    AudioStreamInput(const AudioStreamInput&) = delete;
    AudioStreamInput& operator=(const AudioStreamInput&) = delete;

    // Runs GetCommandLine(filename) and hands its standard output, as PCM, to sink while
    // the command runs. True only if the stream was read without error and the command
    // exited with status 0; whatever was read has been handed on even when the result is
    // false.
    virtual bool StreamFile(const char* filename, int offset_seconds, int duration_seconds,
                            PcmSink* sink);
    // StreamFile into the buffer: whatever was read stays in it even when the result is
    // false.
    virtual bool ProcessFile(const char* filename, int offset_seconds = 0,
                             int duration_seconds = 0);
    virtual std::string GetName() = 0;
    virtual bool IsSupported(const char* filename);
    // The shell command whose standard output is the PCM stream of the file. An empty
    // command means that no command can be run for this file.
    virtual std::string GetCommandLine(const char* filename) = 0;

    // Reads the stream to its end, handing every block to sink as soon as it is read;
    // true unless the stream's error indicator is set.
    static bool StreamFilePointer(FILE* stream, PcmSink* sink);
    // The same into the buffer.
    bool ProcessFilePointer(FILE* stream);
    bool ProcessRawFile(const char* path);
    bool ProcessStandardInput();

    const float* Samples() const { return samples; }
    unsigned int SampleCount() const { return sample_count; }

  protected:
    // Gathers the PCM handed to it in blocks of ten seconds (no block is ever copied, as
    // the length of the stream is unknown until it ends), for StoreBlocks.
    class BlockCollector : public PcmSink {
      public:
        void Take(const int16_t* values, size_t count) override;
        std::vector<std::unique_ptr<int16_t[]>>& Blocks() { return blocks_; }
        const std::vector<size_t>& Counts() const { return counts_; }

      private:
        std::vector<std::unique_ptr<int16_t[]>> blocks_;
        std::vector<size_t> counts_;
    };

    // Releases the buffer so that a new processing call starts from an empty source.
    void ReleaseBuffer();
    // Replaces the buffer with the 16-bit samples of the blocks (host byte order), in
    // order (counts[b] values of block b), each converted to v / 32768. Every block is
    // released as soon as it has been converted, so the blocks and the float buffer are
    // never both whole in memory.
    void StoreBlocks(std::vector<std::unique_ptr<int16_t[]>>& blocks,
                     const std::vector<size_t>& counts);

    float* samples;
    unsigned int sample_count;
    int offset_seconds;
    int duration_seconds;
};

#endif
