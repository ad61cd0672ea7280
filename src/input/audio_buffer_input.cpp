// AudioBufferInput: a sample source over a private copy of a caller's float buffer.
#include "input/audio_buffer_input.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Appends value as four little-endian bytes, whatever the host byte order.
void AppendLittleEndian(std::vector<unsigned char>& out, uint32_t value) {
    out.push_back(static_cast<unsigned char>(value & 0xffu));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xffu));
    out.push_back(static_cast<unsigned char>((value >> 16) & 0xffu));
    out.push_back(static_cast<unsigned char>((value >> 24) & 0xffu));
}

}  // namespace

AudioBufferInput::AudioBufferInput() {}

std::string AudioBufferInput::GetName() { return "direct buffer"; }

std::string AudioBufferInput::GetCommandLine(const char* /*filename*/) { return std::string(); }

void AudioBufferInput::SetBuffer(const float* source, unsigned int count) {
    // A new buffer replaces the earlier one.
    ReleaseBuffer();
    samples = new float[count];
    sample_count = count;
    if (count > 0) std::memcpy(samples, source, sizeof(float) * count);
}

void AudioBufferInput::SaveBuffer(const char* path) {
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return;

    std::vector<unsigned char> bytes;
    bytes.reserve(8 + 4 * static_cast<size_t>(sample_count));
    AppendLittleEndian(bytes, sample_count);
    AppendLittleEndian(bytes, 1u);
    for (unsigned int i = 0; i < sample_count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        AppendLittleEndian(bytes, bits);
    }
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}
