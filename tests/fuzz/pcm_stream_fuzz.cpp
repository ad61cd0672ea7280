// Fuzz target: the PCM stream reader (ProcessFilePointer) over arbitrary bytes.
// 1. The bytes themselves, through fmemopen.
// 2. A longer stream made by repeating the bytes, up to about half a megabyte (so that
//    it crosses the 110250-sample block boundaries), delivered in short reads of an odd
//    size as a pipe would deliver it, and ending either in end of file or in a read
//    error. The first four bytes choose the length, the read size and the ending; bit 1
//    of the fourth byte asks for this stream at all (it is slow enough to cost the quick
//    inputs many runs).
// Every sample must be the 16-bit little-endian value over 32768, the count half the
// byte count (a trailing odd byte is dropped), and the result false only after an error.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "input/audio_buffer_input.h"

namespace {

// The stream a cookie FILE delivers: `length` bytes of `pattern` repeated, at most
// `chunk` bytes per read, then end of file or (with fail_at_end) EIO.
struct RepeatedStream {
    const std::string* pattern;
    size_t length;
    size_t chunk;
    bool fail_at_end;
    size_t position;
};

ssize_t ReadRepeated(void* cookie, char* buffer, size_t size) {
    RepeatedStream* stream = static_cast<RepeatedStream*>(cookie);
    if (stream->position >= stream->length) {
        if (!stream->fail_at_end) return 0;
        errno = EIO;
        return -1;
    }
    size_t count = size < stream->chunk ? size : stream->chunk;
    if (count > stream->length - stream->position) count = stream->length - stream->position;
    const std::string& pattern = *stream->pattern;
    for (size_t done = 0; done < count;) {
        const size_t from = (stream->position + done) % pattern.size();
        const size_t piece = std::min(count - done, pattern.size() - from);
        std::memcpy(buffer + done, pattern.data() + from, piece);
        done += piece;
    }
    stream->position += count;
    return static_cast<ssize_t>(count);
}

// The expected value of sample i of a byte stream given by byte_at.
template <typename ByteAt>
void CheckSamples(const AudioBufferInput& input, size_t byte_count, ByteAt byte_at) {
    FUZZ_CHECK(input.SampleCount() == byte_count / 2, "%zu bytes gave %u samples", byte_count,
               input.SampleCount());
    FUZZ_CHECK(input.Samples() != nullptr, "no sample array");
    for (size_t i = 0; i < byte_count / 2; ++i) {
        const uint16_t bits = static_cast<uint16_t>(byte_at(2 * i) | (byte_at(2 * i + 1) << 8));
        const float expected = static_cast<float>(static_cast<int16_t>(bits)) / 32768.0f;
        FUZZ_CHECK(input.Samples()[i] == expected, "sample %zu is %.9g, expected %.9g", i,
                   static_cast<double>(input.Samples()[i]), static_cast<double>(expected));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        // fmemopen does not take an empty buffer on every C library; an empty stream is
        // then an empty file.
        static char nothing[1];
        FILE* file =
            size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fmemopen(nothing, 1, "r");
        FUZZ_CHECK(file != nullptr, "fmemopen failed: %s", std::strerror(errno));
        if (size == 0) std::fgetc(file);  // consume the one byte: the stream is now empty
        AudioBufferInput input;
        FUZZ_CHECK(input.ProcessFilePointer(file), "a memory stream reported an error");
        std::fclose(file);
        CheckSamples(input, size, [&](size_t i) { return static_cast<unsigned>(data[i]); });
    }

    if (size < 4 || (data[3] & 2) == 0) return 0;
    const std::string pattern = size > 4
                                    ? std::string(reinterpret_cast<const char*>(data) + 4, size - 4)
                                    : std::string(reinterpret_cast<const char*>(data), 4);
    RepeatedStream stream;
    stream.pattern = &pattern;
    stream.length = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) * 8;
    stream.chunk = (static_cast<size_t>(data[2]) + 1) * 7;
    stream.fail_at_end = (data[3] & 1) != 0;
    stream.position = 0;
    cookie_io_functions_t functions;
    std::memset(&functions, 0, sizeof functions);
    functions.read = ReadRepeated;
    FILE* file = fopencookie(&stream, "r", functions);
    FUZZ_CHECK(file != nullptr, "fopencookie failed");
    AudioBufferInput input;
    const bool ok = input.ProcessFilePointer(file);
    std::fclose(file);
    FUZZ_CHECK(ok == !stream.fail_at_end, "result %d for a stream that %s", ok,
               stream.fail_at_end ? "failed" : "ended normally");
    FUZZ_CHECK(stream.position == stream.length, "stopped reading at %zu of %zu bytes",
               stream.position, stream.length);
    CheckSamples(input, stream.length, [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(pattern[i % pattern.size()]));
    });
    return 0;
}
