// Base64 encoding and decoding over the two RFC 4648 alphabets.
#include "codegen/base64.h"

// Constant-initialised: both tables are in place before any code of the library runs.
const char standard_alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char url_safe_alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

const char kPad = '=';

// Position of c in the standard alphabet, or -1 for any byte outside it (the URL-safe
// characters - and _, "=", blanks and every byte of 0x80 or above included).
int standard_position(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const unsigned char* data, unsigned int length, bool url_safe) {
    const char* alphabet = url_safe ? url_safe_alphabet : standard_alphabet;
    std::string result;
    result.reserve((length + 2) / 3 * 4);

    unsigned int i = 0;
    for (; length - i >= 3; i += 3) {
        const unsigned int b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        result += alphabet[b0 >> 2];
        result += alphabet[((b0 & 0x03) << 4) + (b1 >> 4)];
        result += alphabet[((b1 & 0x0F) << 2) + (b2 >> 6)];
        result += alphabet[b2 & 0x3F];
    }

    const unsigned int rest = length - i;
    if (rest > 0) {
        // Complete the last group with zero bytes; write rest + 1 characters, then pad.
        const unsigned int b0 = data[i];
        const unsigned int b1 = rest > 1 ? data[i + 1] : 0;
        const char group[3] = {alphabet[b0 >> 2], alphabet[((b0 & 0x03) << 4) + (b1 >> 4)],
                               alphabet[(b1 & 0x0F) << 2]};
        result.append(group, rest + 1);
        result.append(3 - rest, kPad);
    }
    return result;
}

std::string base64_decode(const std::string& text) {
    std::string result;
    result.reserve(text.size() / 4 * 3 + 2);

    unsigned int group[4];
    unsigned int pending = 0;
    for (char ch : text) {
        const int position = standard_position(static_cast<unsigned char>(ch));
        if (position < 0) break;  // end of the encoded part: "=" or a foreign byte
        group[pending++] = static_cast<unsigned int>(position);
        if (pending == 4) {
            result += static_cast<char>(((group[0] << 2) + (group[1] >> 4)) & 0xFF);
            result += static_cast<char>((((group[1] & 0x0F) << 4) + (group[2] >> 2)) & 0xFF);
            result += static_cast<char>((((group[2] & 0x03) << 6) + group[3]) & 0xFF);
            pending = 0;
        }
    }

    // A partial group of k = 2 or 3 characters carries k - 1 whole bytes; one carries none.
    if (pending >= 2) {
        result += static_cast<char>(((group[0] << 2) + (group[1] >> 4)) & 0xFF);
        if (pending == 3) {
            result += static_cast<char>((((group[1] & 0x0F) << 4) + (group[2] >> 2)) & 0xFF);
        }
    }
    return result;
}
