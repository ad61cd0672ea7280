// Reading a code string back into its codes.
#include "codegen/code_string_reader.h"

#include <zlib.h>

#include <cstdint>
#include <unordered_set>

namespace {

// The codes of one onset, which share its time.
constexpr int kCodesPerOnset = 6;

int Base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '-' || ch == '+') return 62;
    if (ch == '_' || ch == '/') return 63;
    return -1;
}

std::string DecodeBase64(const std::string& text) {
    size_t length = text.size();
    size_t padding = 0;
    while (padding < 2 && length > 0 && text[length - 1] == '=') {
        --length;
        ++padding;
    }
    if ((length + padding) % 4 != 0 && padding > 0) {
        throw CodeStringError("bad base64: wrong padding");
    }
    if (length % 4 == 1) throw CodeStringError("bad base64: truncated");
    std::string out;
    out.reserve(length * 3 / 4);
    uint32_t group = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) {
            throw CodeStringError("bad base64: character " + std::to_string(i) +
                                  " is not in the alphabet");
        }
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    return out;
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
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
    if (width > 5 && text[p] == '0') return false;
    for (int copy = 1; copy < kCodesPerOnset; ++copy) {
        if (text.compare(p + copy * width, width, text, p, width) != 0) return false;
    }
    return true;
}

}  // namespace

std::string InflateCodeString(const std::string& code_string) {
    const std::string stream_bytes = DecodeBase64(code_string);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw CodeStringError("bad zlib: cannot start inflating");
    // The stream is ended on every way out, a failed allocation of the text included.
    struct StreamEnd {
        z_stream* stream;
        ~StreamEnd() { inflateEnd(stream); }
    } end{&stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_bytes.data()));
    stream.avail_in = static_cast<uInt>(stream_bytes.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[65536];
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    const size_t left = stream.avail_in;
    if (status != Z_STREAM_END) {
        throw CodeStringError(status == Z_BUF_ERROR ? "bad zlib: stream is truncated"
                                                    : "bad zlib: stream is corrupt");
    }
    if (left != 0) throw CodeStringError("bad zlib: bytes after the end of the stream");
    return out;
}

std::vector<FPCode> ParseCodeText(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (HexValue(text[i]) < 0) {
            throw CodeStringError("bad hex: character " + std::to_string(i) +
                                  " is not a lower-case hexadecimal digit");
        }
    }
    const size_t length = text.size();
    if (length == 0) return {};
    if (length < 10 * kCodesPerOnset) {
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
    size_t width = 5;
    bool found = false;
    while (true) {
        const size_t codes = path.size() * kCodesPerOnset;
        if (!path.empty() && length - position == 5 * codes) {
            found = true;
            break;
        }
        bool advanced = false;
        for (; width <= 8; ++width) {
            const size_t run_end = position + kCodesPerOnset * width;
            if (run_end + 5 * (codes + kCodesPerOnset) > length) break;
            if (IsTimeRun(text, position, width) &&
                dead_ends.count(state_key(run_end, codes + kCodesPerOnset)) == 0) {
                path.push_back({position, width});
                position = run_end;
                width = 5;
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
    size_t hash_position = length - 5 * count;
    for (size_t run = 0; run < path.size(); ++run) {
        const uint32_t time = FieldValue(text, path[run].position, path[run].width);
        for (int k = 0; k < kCodesPerOnset; ++k) {
            codes[run * kCodesPerOnset + k].quantized_time = time;
        }
    }
    for (size_t i = 0; i < count; ++i, hash_position += 5) {
        codes[i].hash_code = FieldValue(text, hash_position, 5);
    }
    return codes;
}
