// AudioStreamInput: reads a stream of s16le mono PCM into one float buffer, from a
// child process, a raw file or standard input.
#include "input/audio_stream_input.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Ten seconds at 11025 Hz. The stream length is unknown until it ends, so it is read
// into fixed blocks of this size instead of one growing buffer: no block is ever copied.
constexpr size_t kBlockSamples = 110250;

// 2^-15: a 16-bit sample v becomes v / 32768 exactly.
constexpr float kSampleScale = 3.0517578125e-05f;

// The stream is little-endian; on a big-endian host each value is swapped first.
inline int16_t FromLittleEndian(int16_t value) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint16_t bits = static_cast<uint16_t>(value);
    return static_cast<int16_t>(static_cast<uint16_t>((bits >> 8) | (bits << 8)));
#else
    return value;
#endif
}

}  // namespace

AudioStreamInput::AudioStreamInput()
    : samples(nullptr), sample_count(0), offset_seconds(0), duration_seconds(0) {}

AudioStreamInput::~AudioStreamInput() {
    if (samples != nullptr) delete[] samples;
}

void AudioStreamInput::ReleaseBuffer() {
    delete[] samples;
    samples = nullptr;
    sample_count = 0;
}

bool AudioStreamInput::IsSupported(const char* /*filename*/) { return true; }

bool AudioStreamInput::ProcessFile(const char* filename, int offset_seconds, int duration_seconds) {
    if (access(filename, F_OK) != 0) return false;
    if (!IsSupported(filename)) return false;

    this->offset_seconds = offset_seconds;
    this->duration_seconds = duration_seconds;
    const std::string command = GetCommandLine(filename);

    // An empty command means there is nothing that could be run for this file.
    FILE* pipe = command.empty() ? nullptr : popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fprintf(stderr, "AudioStreamInput::ProcessFile can't open %s\n", filename);
        return false;
    }

    bool ok;
    try {
        ok = ProcessFilePointer(pipe);
    } catch (...) {
        pclose(pipe);
        throw;
    }
    const int status = pclose(pipe);
    return ok && status == 0;
}

bool AudioStreamInput::ProcessFilePointer(FILE* stream) {
    // A new stream replaces whatever an earlier call left.
    ReleaseBuffer();

    std::vector<std::unique_ptr<int16_t[]>> blocks;
    std::vector<size_t> block_counts;
    size_t total = 0;
    for (;;) {
        std::unique_ptr<int16_t[]> block(new int16_t[kBlockSamples]);
        const size_t count = fread(block.get(), 2, kBlockSamples, stream);
        total += count;
        // The count is 32 bits wide; a longer stream cannot be held.
        if (total > std::numeric_limits<unsigned int>::max()) throw std::bad_alloc();
        blocks.push_back(std::move(block));
        block_counts.push_back(count);
        if (count == 0) break;
    }

    samples = new float[total];
    sample_count = static_cast<unsigned int>(total);
    float* out = samples;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const int16_t* block = blocks[b].get();
        for (size_t i = 0; i < block_counts[b]; ++i) {
            const int32_t widened = FromLittleEndian(block[i]);
            const float value = static_cast<float>(widened);
            *out++ = value * kSampleScale;
        }
        blocks[b].reset();
    }
    blocks.clear();

    if (ferror(stream)) {
        perror("ProcessFilePointer error");
        return false;
    }
    return true;
}

bool AudioStreamInput::ProcessRawFile(const char* path) {
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    bool ok;
    try {
        ok = ProcessFilePointer(file);
    } catch (...) {
        fclose(file);
        throw;
    }
    fclose(file);
    return ok;
}

bool AudioStreamInput::ProcessStandardInput() { return ProcessFilePointer(stdin); }
