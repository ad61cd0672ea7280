// The code string: every code time, then every hash, as 5-digit (minimum) lower-case
// hexadecimal, deflated into one zlib stream and written in URL-safe base64; and the
// reader that undoes each of those steps.
#include "codegen/code_string.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "codegen/base64.h"
#include "codegen/codegen.h"

namespace {

// The codes of one onset, which share its time.
constexpr int kCodesPerOnset = 6;
// Digits of a hash field, and the fewest digits of a time field.
constexpr size_t kFieldDigits = 5;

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

// Calls deflateEnd on every way out of DeflateCodeText once deflateInit has succeeded.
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

// Calls inflateEnd on every way out of InflateCodeString once inflateInit has succeeded,
// a failed allocation of the text included.
class InflateEndGuard {
  public:
    explicit InflateEndGuard(z_stream* stream) : stream_(stream) {}
    ~InflateEndGuard() { inflateEnd(stream_); }
    InflateEndGuard(const InflateEndGuard&) = delete;
    InflateEndGuard& operator=(const InflateEndGuard&) = delete;

  private:
    z_stream* stream_;
};

bool IsUrlSafeBase64(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
}

// The bytes of URL-safe base64 text, after checking it strictly: a multiple of 4
// characters, of which only the last two may be "=" padding. The bits are decoded by
// base64_decode, which reads the standard alphabet, once "-" and "_" are mapped to it.
std::string DecodeUrlSafeBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        throw CodeStringError("bad base64: length " + std::to_string(text.size()) +
                              " is not a multiple of 4");
    }
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string standard(text, 0, text.size() - padding);
    for (size_t i = 0; i < standard.size(); ++i) {
        char& ch = standard[i];
        if (!IsUrlSafeBase64(ch)) {
            throw CodeStringError(
                "bad base64: character " + std::to_string(i) +
                (ch == '=' ? " is padding before the end"
                           : " is not in the URL-safe alphabet (A-Z, a-z, 0-9, - and _)"));
        }
        if (ch == '-') ch = '+';
        if (ch == '_') ch = '/';
    }
    return base64_decode(standard);
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

void RequireHex(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (HexValue(text[i]) < 0) {
            throw CodeStringError("bad hex: character " + std::to_string(i) +
                                  " is not a lower-case hexadecimal digit");
        }
    }
}

// Value of the hexadecimal field text[p, p + width); the text is known to be hex.
uint32_t FieldValue(const std::string& text, size_t p, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 4) | HexValue(text[p + i]);
    return value;
}

// True when text[p, p + 6 * width) holds 6 copies of one valid time field of that width
// (a field wider than 5 digits has no leading zero).
bool IsTimeRun(const std::string& text, size_t p, size_t width) {
    if (width > kFieldDigits && text[p] == '0') return false;
    for (int copy = 1; copy < kCodesPerOnset; ++copy) {
        if (text.compare(p + copy * width, width, text, p, width) != 0) return false;
    }
    return true;
}

}  // namespace

std::string WriteCodeText(const std::vector<FPCode>& codes) {
    // At most 8 digits per field; the text is cut to its length afterwards.
    std::string text(16 * codes.size(), '\0');
    char* out = &text[0];
    for (const FPCode& code : codes) out = AppendHex5(out, code.quantized_time);
    for (const FPCode& code : codes) out = AppendHex5(out, code.hash_code);
    text.resize(static_cast<size_t>(out - &text[0]));
    return text;
}

std::string WriteOnsetCodeText(const std::vector<uint32_t>* times,
                               const std::vector<uint32_t>* hashes, size_t part_count) {
    size_t count = 0;
    for (size_t p = 0; p < part_count; ++p) count += hashes[p].size();
    std::string text(16 * count, '\0');
    char* out = &text[0];
    for (size_t p = 0; p < part_count; ++p) {
        for (uint32_t time : times[p]) {
            // The 6 codes of the onset share its time: written once, then copied.
            char* field = out;
            out = AppendHex5(out, time);
            const size_t width = static_cast<size_t>(out - field);
            for (int copy = 1; copy < kCodesPerOnset; ++copy) {
                std::memcpy(out, field, width);
                out += width;
            }
        }
    }
    for (size_t p = 0; p < part_count; ++p) {
        for (uint32_t hash : hashes[p]) out = AppendHex5(out, hash);
    }
    text.resize(static_cast<size_t>(out - &text[0]));
    return text;
}

std::string DeflateCodeText(const std::string& text) {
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
    // Left uninitialised: only the part deflate writes is ever touched, so for a long
    // text most of the buffer never takes memory.
    const uLong capacity = std::max(2 * length, deflateBound(&stream, length));
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    stream.next_out = buffer.get();
    stream.avail_out = static_cast<uInt>(capacity);

    // The buffer holds the whole stream, so one finishing pass completes it.
    const int status = deflate(&stream, Z_FINISH);
    const bool ended = guard.End();
    if (status != Z_STREAM_END || !ended) {
        throw std::runtime_error("Compression failed\n");
    }

    return base64_encode(buffer.get(), static_cast<unsigned int>(stream.total_out), true);
}

std::string Codegen::createCodeString(std::vector<FPCode> codes) {
    if (codes.size() < 3) return std::string();
    return DeflateCodeText(WriteCodeText(codes));
}

std::string Codegen::compress(const std::string& text) { return DeflateCodeText(text); }

std::string InflateCodeString(const std::string& code_string) {
    const std::string stream_bytes = DecodeUrlSafeBase64(code_string);

    // Everything allocated before the stream starts, so that only the text can fail
    // to grow while it is open.
    constexpr size_t kChunk = 1 << 16;
    std::vector<char> chunk(kChunk);
    std::string text;

    z_stream stream{};
    const int started = inflateInit(&stream);
    if (started == Z_MEM_ERROR) throw std::bad_alloc();
    if (started != Z_OK) throw std::logic_error("zlib cannot be initialised");
    InflateEndGuard guard(&stream);

    // zlib counts input in 32-bit units, so a longer stream is handed over in pieces.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    size_t handed = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0 && handed < stream_bytes.size()) {
            const size_t piece = std::min(stream_bytes.size() - handed, kMaxPiece);
            stream.next_in =
                reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data())) + handed;
            stream.avail_in = static_cast<uInt>(piece);
            handed += piece;
        }
        // Room for one byte beyond the bound at most: enough to tell that the text is
        // too long without ever inflating (or storing) more of it.
        const size_t room = std::min(kChunk, kMaxCodeTextBytes - text.size() + 1);
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(room);
        // Z_OK means progress; Z_BUF_ERROR (no progress possible, with room to write)
        // means the input ended before the stream did.
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = room - stream.avail_out;
        if (text.size() + produced > kMaxCodeTextBytes) {
            throw CodeStringError("too long: the code text exceeds " +
                                  std::to_string(kMaxCodeTextBytes) +
                                  " bytes, more than any code string the pipeline writes holds");
        }
        // Grown by doubling, but never past the bound.
        if (text.size() + produced > text.capacity()) {
            text.reserve(
                std::min(std::max(2 * text.capacity(), text.size() + produced), kMaxCodeTextBytes));
        }
        text.append(chunk.data(), produced);
    }
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status == Z_BUF_ERROR) throw CodeStringError("bad zlib: stream is truncated");
    if (status != Z_STREAM_END) throw CodeStringError("bad zlib: stream is corrupt");
    if (stream.avail_in != 0 || handed != stream_bytes.size()) {
        throw CodeStringError("bad zlib: bytes after the end of the stream");
    }
    return text;
}

std::vector<FPCode> ParseCodeText(const std::string& text) {
    RequireHex(text);
    const size_t length = text.size();
    if (length == 0) return {};
    if (length < 2 * kFieldDigits * kCodesPerOnset) {
        throw CodeStringError("bad hex: " + std::to_string(length) +
                              " digits are fewer than the codes of one onset");
    }
    // Depth-first search over the width of each onset's run of 6 times (5 to 8 digits),
    // preferring 5, until the rest of the text is exactly one 5-digit hash per code.
    struct Step {
        size_t position;
        size_t width;
    };
    std::vector<Step> path;
    // States (position, codes so far) already known to lead nowhere: without them a
    // repetitive text could make the search exponential.
    std::unordered_set<uint64_t> dead_ends;
    auto state_key = [](size_t at, size_t codes) { return (uint64_t(at) << 32) | codes; };
    size_t position = 0;
    size_t width = kFieldDigits;
    bool found = false;
    while (true) {
        const size_t codes = path.size() * kCodesPerOnset;
        if (!path.empty() && length - position == kFieldDigits * codes) {
            found = true;
            break;
        }
        bool advanced = false;
        for (; width <= 8; ++width) {
            const size_t run_end = position + kCodesPerOnset * width;
            if (run_end + kFieldDigits * (codes + kCodesPerOnset) > length) break;
            if (IsTimeRun(text, position, width) &&
                dead_ends.count(state_key(run_end, codes + kCodesPerOnset)) == 0) {
                path.push_back({position, width});
                position = run_end;
                width = kFieldDigits;
                advanced = true;
                break;
            }
        }
        if (advanced) continue;
        dead_ends.insert(state_key(position, codes));
        if (path.empty()) break;
        position = path.back().position;
        width = path.back().width + 1;
        path.pop_back();
    }
    if (!found) {
        throw CodeStringError("count mismatch: the " + std::to_string(length) +
                              " digits do not split into runs of 6 equal times and one "
                              "5-digit hash per code");
    }
    const size_t count = path.size() * kCodesPerOnset;
    std::vector<FPCode> codes(count);
    size_t hash_position = length - kFieldDigits * count;
    for (size_t run = 0; run < path.size(); ++run) {
        const uint32_t time = FieldValue(text, path[run].position, path[run].width);
        for (int k = 0; k < kCodesPerOnset; ++k) {
            codes[run * kCodesPerOnset + k].quantized_time = time;
        }
    }
    for (size_t i = 0; i < count; ++i, hash_position += kFieldDigits) {
        codes[i].hash_code = FieldValue(text, hash_position, kFieldDigits);
    }
    return codes;
}

std::vector<FPCode> ParseFixedWidthCodeText(const std::string& text) {
    RequireHex(text);
    constexpr size_t kDigitsPerCode = 2 * kFieldDigits;
    if (text.size() % kDigitsPerCode != 0) {
        throw CodeStringError("count mismatch: the " + std::to_string(text.size()) +
                              " digits are not 10 per code");
    }
    const size_t count = text.size() / kDigitsPerCode;
    std::vector<FPCode> codes(count);
    for (size_t i = 0; i < count; ++i) {
        codes[i].quantized_time = FieldValue(text, kFieldDigits * i, kFieldDigits);
        codes[i].hash_code = FieldValue(text, kFieldDigits * (count + i), kFieldDigits);
    }
    return codes;
}
