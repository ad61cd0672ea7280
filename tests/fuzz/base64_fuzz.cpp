// Fuzz target: base64_decode over arbitrary text, and base64_encode round trips over
// arbitrary bytes in both alphabets.
#include <cstdint>
#include <string>

#include "codegen/base64.h"
#include "fuzz_check.h"

namespace {

bool IsStandardCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Decoding reads the longest prefix of standard characters and nothing after it.
    size_t prefix = 0;
    while (prefix < bytes.size() && IsStandardCharacter(static_cast<unsigned char>(bytes[prefix])))
        ++prefix;
    const std::string decoded = base64_decode(bytes);
    FUZZ_CHECK(decoded.size() == prefix / 4 * 3 + (prefix % 4 == 0 ? 0 : prefix % 4 - 1),
               "%zu characters accepted, %zu bytes decoded", prefix, decoded.size());
    FUZZ_CHECK(decoded == base64_decode(bytes.substr(0, prefix)), "text after the prefix was read");
    // Complete groups decode to bytes whose encoding is the group itself.
    const size_t whole = prefix / 4 * 4;
    FUZZ_CHECK(
        base64_encode(reinterpret_cast<const unsigned char*>(decoded.data()),
                      static_cast<unsigned int>(whole / 4 * 3), false) == bytes.substr(0, whole),
        "complete groups do not encode back");

    // Encoding: exact length, only alphabet and padding, and decoding gives the bytes back.
    const unsigned int length = static_cast<unsigned int>(size);
    const std::string standard = base64_encode(data, length, false);
    const std::string url_safe = base64_encode(data, length, true);
    FUZZ_CHECK(standard.size() == (size + 2) / 3 * 4, "%zu bytes gave %zu characters", size,
               standard.size());
    FUZZ_CHECK(url_safe.size() == standard.size(), "the alphabets give different lengths");
    const size_t padding = (3 - size % 3) % 3;
    for (size_t i = 0; i < standard.size(); ++i) {
        const unsigned char s = static_cast<unsigned char>(standard[i]);
        const unsigned char u = static_cast<unsigned char>(url_safe[i]);
        if (i >= standard.size() - padding) {
            FUZZ_CHECK(s == '=' && u == '=', "position %zu is not padding", i);
            continue;
        }
        FUZZ_CHECK(IsStandardCharacter(s), "character %d at %zu", s, i);
        const unsigned char expected = s == '+' ? '-' : s == '/' ? '_' : s;
        FUZZ_CHECK(u == expected, "URL-safe %c for standard %c at %zu", u, s, i);
    }
    FUZZ_CHECK(base64_decode(standard) == bytes, "the standard encoding does not decode back");
    return 0;
}
