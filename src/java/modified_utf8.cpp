// Conversions between modified UTF-8 and standard UTF-8.
#include "java/modified_utf8.h"

#include <cstring>

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the well-formed standard UTF-8 sequence at p (at most available bytes), or
// 0 when the bytes there do not form one. Overlong forms, surrogates and code points
// above U+10FFFF are not well formed.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    if (in_range(lead, 0xC2, 0xDF)) return available >= 2 && is_continuation(p[1]) ? 2 : 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    std::size_t length;
    if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    if (available < length || !in_range(p[1], second_low, second_high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(p[i])) return 0;
    }
    return length;
}

// The UTF-16 unit of a 3-byte sequence ED xx xx in the surrogate range, or 0 when the
// bytes at p (NUL-terminated) are not one.
unsigned int surrogate_at(const unsigned char* p) {
    if (p[0] != 0xED || !in_range(p[1], 0xA0, 0xBF) || !is_continuation(p[2])) return 0;
    return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

void append_code_point(std::string& out, unsigned int code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace

std::string modified_utf8_to_utf8(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve(std::strlen(text));
    while (*p != 0) {
        const unsigned int high = surrogate_at(p);
        if (high != 0) {
            const unsigned int low = high <= 0xDBFF ? surrogate_at(p + 3) : 0;
            if (low >= 0xDC00) {
                append_code_point(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
                p += 6;
            } else {
                out += kReplacement;
                p += 3;
            }
        } else if (p[0] == 0xC0 && p[1] == 0x80) {
            out += '\0';
            p += 2;
        } else {
            // Everything else of modified UTF-8 is standard UTF-8 up to three bytes; the
            // terminating NUL stops a sequence cut short, as it is no continuation byte.
            const std::size_t length = utf8_sequence_length(p, p[1] == 0 ? 1 : 3);
            if (length == 0 || length == 4) {
                out += kReplacement;
                p += 1;
            } else {
                out.append(reinterpret_cast<const char*>(p), length);
                p += length;
            }
        }
    }
    return out;
}

std::string utf8_to_modified_utf8(const char* text, std::size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + length;
    std::string out;
    out.reserve(length);
    while (p < end) {
        const std::size_t n = utf8_sequence_length(p, static_cast<std::size_t>(end - p));
        if (n == 0) {
            out += kReplacement;
            p += 1;
        } else if (p[0] == 0) {
            out += "\xC0\x80";
            p += 1;
        } else if (n == 4) {
            const unsigned int code_point = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                                            ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
            const unsigned int offset = code_point - 0x10000;
            append_code_point(out, 0xD800 + (offset >> 10));
            append_code_point(out, 0xDC00 + (offset & 0x3FF));
            p += 4;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}
