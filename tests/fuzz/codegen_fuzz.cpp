// Fuzz target: the Codegen pipeline over arbitrary float buffers.
// Header (7 bytes): mode, scale exponent, repeat count, start offset (32-bit LE). Then:
// - mode bit 0 clear: the payload as raw 32-bit floats (NaN, infinities, subnormals,
//   values near the float range, anything);
// - mode bit 0 set: the payload as 16-bit samples, each times 2 to the power of the
//   exponent byte minus 150, so that realistic waveforms are seen at every scale from
//   subnormal to near the largest float.
// The samples are repeated up to 50000 (4.5 s), enough for onsets and codes.
// A buffer holding a NaN or an infinity must be refused with the documented message;
// any other buffer must give a well-formed code string, the same one on a second run,
// and leave the caller's samples unchanged.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/base64.h"
#include "codegen/codegen.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kMostSamples = 50000;

// The code text inside a code string: URL-safe base64 of a zlib stream.
std::string Inflate(const std::string& code_string) {
    std::string standard = code_string;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::string stream = base64_decode(standard);
    FUZZ_CHECK(base64_encode(reinterpret_cast<const unsigned char*>(stream.data()),
                             static_cast<unsigned int>(stream.size()), true) == code_string,
               "the code string is not canonical URL-safe base64");
    std::string text;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    FUZZ_CHECK(inflateInit(&z) == Z_OK, "inflateInit");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - z.avail_out);
    }
    FUZZ_CHECK(status == Z_STREAM_END && z.avail_in == 0, "not one complete zlib stream (%d)",
               status);
    inflateEnd(&z);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const bool scaled = (data[0] & 1) != 0;
    const int exponent = static_cast<int>(data[1]) - 150;
    const size_t repeat = 1 + static_cast<size_t>(data[2]);
    uint32_t offset_bits;
    std::memcpy(&offset_bits, data + 3, 4);
    const int start_offset = static_cast<int32_t>(offset_bits);
    const uint8_t* payload = data + kHeader;
    const size_t payload_size = size - kHeader;

    std::vector<float> pattern;
    if (scaled) {
        for (size_t i = 0; i + 1 < payload_size; i += 2) {
            const int16_t v = static_cast<int16_t>(payload[i] | (payload[i + 1] << 8));
            pattern.push_back(std::ldexp(static_cast<float>(v), exponent));
        }
    } else {
        for (size_t i = 0; i + 3 < payload_size; i += 4) {
            float f;
            std::memcpy(&f, payload + i, 4);
            pattern.push_back(f);
        }
    }
    std::vector<float> samples;
    while (!pattern.empty() && samples.size() < pattern.size() * repeat &&
           samples.size() < kMostSamples) {
        samples.push_back(pattern[samples.size() % pattern.size()]);
    }
    bool finite = true;
    for (float f : samples) finite = finite && std::isfinite(f);
    const std::vector<float> original = samples;
    const unsigned int count = static_cast<unsigned int>(samples.size());

    if (start_offset > Codegen::kMaxStartOffset) {
        // Refused before anything else: its code times would not fit in 32 bits.
        bool refused = false;
        try {
            Codegen codegen(samples.data(), count, start_offset);
        } catch (const std::runtime_error& error) {
            refused = std::strcmp(error.what(), "Start offset too large\n") == 0;
        }
        FUZZ_CHECK(refused, "start offset %d was not refused", start_offset);
        return 0;
    }

    if (!finite) {
        bool refused = false;
        try {
            Codegen codegen(samples.data(), count, start_offset);
        } catch (const std::runtime_error& error) {
            refused = std::strcmp(error.what(), "Samples must be finite numbers\n") == 0;
        }
        FUZZ_CHECK(refused, "a buffer with a non-finite sample was not refused as such");
        return 0;
    }

    try {
        const Codegen codegen(samples.data(), count, start_offset);
        FUZZ_CHECK(
            count == 0 || std::memcmp(samples.data(), original.data(), count * sizeof(float)) == 0,
            "the caller's samples were changed");
        const int codes = codegen.CodeCount();
        const std::string code_string = codegen.CodeString();
        FUZZ_CHECK(codes >= 0, "code count %d", codes);
        FUZZ_CHECK(code_string.empty() == (codes < 3), "%d codes, code string of %zu", codes,
                   code_string.size());
        if (!code_string.empty()) {
            FUZZ_CHECK(code_string.compare(0, 2, "eJ") == 0, "code string starts %.2s",
                       code_string.c_str());
            const std::string text = Inflate(code_string);
            FUZZ_CHECK(text.size() >= 10 * static_cast<size_t>(codes), "%zu characters, %d codes",
                       text.size(), codes);
            for (char c : text) {
                FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "character %d", c);
            }
        }
        // Nothing in the pipeline may depend on memory it did not write.
        const Codegen again(samples.data(), count, start_offset);
        FUZZ_CHECK(again.CodeCount() == codes && again.CodeString() == code_string,
                   "a second run over the same samples differs");
    } catch (const std::exception& error) {
        FUZZ_CHECK(false, "finite samples threw: %s", error.what());
    }
    return 0;
}
