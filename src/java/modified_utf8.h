// Text conversions between Java's modified UTF-8 (the encoding of the JNI string
// functions) and standard UTF-8 (the bytes of file names and of the JSON texts).
#ifndef QUORVEL_JAVA_MODIFIED_UTF8_H
#define QUORVEL_JAVA_MODIFIED_UTF8_H

#include <cstddef>
#include <string>

// Standard UTF-8 of a NUL-terminated modified UTF-8 text: C0 80 becomes the byte 0x00
// (so the result may hold NUL bytes), a surrogate pair written as two 3-byte sequences
// becomes one 4-byte sequence, and an unpaired surrogate or a byte that is not part of
// a well-formed sequence becomes U+FFFD. The result is always valid UTF-8.
std::string modified_utf8_to_utf8(const char* text);

// Modified UTF-8 of length bytes of standard UTF-8: a 4-byte sequence becomes its
// surrogate pair, each as a 3-byte sequence, the byte 0x00 becomes C0 80, and every
// byte that does not start a well-formed sequence becomes U+FFFD. The result is
// always valid modified UTF-8 and holds no NUL byte.
std::string utf8_to_modified_utf8(const char* text, std::size_t length);

#endif
