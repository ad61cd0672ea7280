// The code string: every code time, then every hash, as 5-digit (minimum) lower-case
// hexadecimal, deflated into one zlib stream and written in URL-safe base64.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codegen/base64.h"
#include "codegen/codegen.h"

namespace {

// Appends value in lower-case hexadecimal, padded with 0 on the left to at least 5
// digits and never cut: what a stream with fill 0, width 5 and hex gives, without its
// per-number formatting machinery. Returns the end of what was written.
inline char* AppendHex5(char* out, uint32_t value) {
    static const char kDigits[] = "0123456789abcdef";
    int digits = 5;
    while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out + digits;
}

}  // namespace

std::string Codegen::createCodeString(std::vector<FPCode> codes) {
    if (codes.size() < 3) return std::string();

    // At most 8 digits per field; the text is cut to its length afterwards.
    std::string text(16 * codes.size(), '\0');
    char* out = &text[0];
    for (const FPCode& code : codes) out = AppendHex5(out, code.quantized_time);
    for (const FPCode& code : codes) out = AppendHex5(out, code.hash_code);
    text.resize(static_cast<size_t>(out - &text[0]));
    return compress(text);
}

namespace {

// Calls deflateEnd on every way out of compress once deflateInit has succeeded.
class DeflateEndGuard {
  public:
    explicit DeflateEndGuard(z_stream* stream) : stream_(stream) {}
    ~DeflateEndGuard() {
        if (stream_ != nullptr) deflateEnd(stream_);
    }
    DeflateEndGuard(const DeflateEndGuard&) = delete;
    DeflateEndGuard& operator=(const DeflateEndGuard&) = delete;

    // Ends the stream now and reports whether zlib accepted it.
    bool End() {
        z_stream* stream = stream_;
        stream_ = nullptr;
        return deflateEnd(stream) == Z_OK;
    }

  private:
    z_stream* stream_;
};

}  // namespace

std::string Codegen::compress(const std::string& text) {
    const uLong length = static_cast<uLong>(text.size());

    z_stream stream{};
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(length);

    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("Compression failed\n");
    }
    DeflateEndGuard guard(&stream);

    // Twice the text exceeds the worst case of one deflate pass for every text of 13
    // bytes or more. For shorter texts the zlib header and checksum alone can outweigh
    // that, so the buffer is never smaller than zlib's own bound.
    const uLong capacity = std::max(2 * length, deflateBound(&stream, length));
    std::vector<unsigned char> buffer(capacity);
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(capacity);

    // The buffer holds the whole stream, so one finishing pass completes it.
    const int status = deflate(&stream, Z_FINISH);
    const bool ended = guard.End();
    if (status != Z_STREAM_END || !ended) {
        throw std::runtime_error("Compression failed\n");
    }

    return base64_encode(buffer.data(), static_cast<unsigned int>(stream.total_out), true);
}
