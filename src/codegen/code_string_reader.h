// Reads a code string back: URL-safe base64 of one zlib stream, back to the code text,
// and the code text (all times, then all hashes, in hexadecimal) back to its codes.
#ifndef QUORVEL_CODEGEN_CODE_STRING_READER_H
#define QUORVEL_CODEGEN_CODE_STRING_READER_H

#include <stdexcept>
#include <string>
#include <vector>

#include "fingerprint/fp_code.h"

// A code string or code text that is not what the pipeline writes; what() says why.
class CodeStringError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// URL-safe base64 of one zlib stream, back to the code text. Throws CodeStringError for
// characters outside the alphabet, a bad length or padding, or a bad zlib stream.
std::string InflateCodeString(const std::string& code_string);

// The codes of a code text as the pipeline writes it (all times, then all hashes, each at
// least 5 hexadecimal digits; the codes of an onset come in runs of 6 equal times). Times
// wider than 5 digits are found from that structure. Throws CodeStringError.
std::vector<FPCode> ParseCodeText(const std::string& text);

#endif
