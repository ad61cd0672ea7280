// codegen_raw: prints the code count and the code string of a file of little-endian float32
// samples (mono, 11025 Hz), on two lines. Used to compare the pipeline with the reference
// model in tests/reference.
//
// Usage: codegen_raw [--chunks=PIECES] <samples.f32> <start_offset_seconds>
//
// With --chunks the samples go through CodegenStream in the pieces PIECES gives (see
// tests/stream_chunks.h: "N1,N2,..." or "random:SEED"); otherwise through Codegen.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/codegen_stream.h"
#include "stream_chunks.h"

namespace {

// Loads the whole file as bytes first and decodes afterwards, so on failure the caller's vector is
// left untouched. Failures are reported here on stderr; an empty file succeeds with zero samples.
bool ReadSamples(const char* path, std::vector<float>& samples) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // A read error ends the loop just as the end of the file does, so the two are told apart here,
    // while the stream is still open.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || bytes.size() % 4 != 0) {
        std::fprintf(stderr, "%s: cannot read a whole number of float32 samples\n", path);
        return false;
    }
    samples.resize(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        const unsigned char* b = &bytes[4 * i];
        // Building the word from bytes gives the same value on any host byte order: 00 00 80 3f
        // becomes 0x3f800000, which is 1.0f. Widening before the shift keeps a top byte of 0x80 or
        // more from overflowing a signed int.
        uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                        static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        std::memcpy(&samples[i], &bits, sizeof bits);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<stream_chunks::Chunking> chunking;
    const std::string option = "--chunks=";
    // The option counts only as the first of three arguments, and only its prefix is compared; the
    // rest is the piece list.
    if (argc == 4 && std::strncmp(argv[1], option.c_str(), option.size()) == 0) {
        try {
            chunking.reset(new stream_chunks::Chunking(argv[1] + option.size()));
        } catch (const std::invalid_argument& error) {
            std::fprintf(stderr, "%s: bad --chunks: %s\n", argv[0], error.what());
            return 2;
        }
        // Shifts the arguments so that argv[1] is the sample file and argv[2] the offset in both
        // forms.
        --argc;
        ++argv;
    }
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s [--chunks=PIECES] <samples.f32> <start_offset_seconds>\n",
                     argv[0]);
        return 2;
    }
    // strtol sets errno on overflow but never clears it, so an older error would look like a bad
    // offset.
    errno = 0;
    char* end = nullptr;
    long offset = std::strtol(argv[2], &end, 10);
    // Rejects text without digits, trailing characters such as "12s", and values a wider long can
    // hold but the int casts below would change.
    if (errno != 0 || end == argv[2] || *end != '\0' || offset < INT_MIN || offset > INT_MAX) {
        std::fprintf(stderr, "%s: bad start offset \"%s\"\n", argv[0], argv[2]);
        return 2;
    }
    std::vector<float> samples;
    if (!ReadSamples(argv[1], samples)) return 1;
    // Both branches print the same two lines, so their outputs compare directly. Exceptions exit
    // with 1, like an unreadable file; bad arguments exit with 2.
    try {
        if (chunking) {
            CodegenStream stream(static_cast<int>(offset));
            stream_chunks::FeedAll(stream, samples.data(), samples.size(), *chunking);
            std::printf("%d\n%s\n", stream.CodeCount(), stream.CodeString().c_str());
        } else {
            Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()),
                            static_cast<int>(offset));
            std::printf("%d\n%s\n", codegen.CodeCount(), codegen.CodeString().c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s", error.what());
        return 1;
    }
    return 0;
}
