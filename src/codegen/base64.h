// Base64 (RFC 4648) with the standard or the URL-safe alphabet, always "=" padded.
// Decoding reads the standard alphabet only and stops at the first "=" or other byte.
#ifndef QUORVEL_CODEGEN_BASE64_H
#define QUORVEL_CODEGEN_BASE64_H

#include <string>

extern const char standard_alphabet[65];
extern const char url_safe_alphabet[65];

std::string base64_encode(const unsigned char* data, unsigned int length, bool url_safe);
std::string base64_decode(const std::string& text);

#endif
