// Plain code string and pipeline: the hexadecimal text through a string stream, and the
// whole chain built from the plain stages. The yardstick for the optimised pipeline.
#ifndef QUORVEL_TESTS_REFERENCE_PLAIN_CODEGEN_H
#define QUORVEL_TESTS_REFERENCE_PLAIN_CODEGEN_H

#include <string>
#include <vector>

#include "fingerprint/fp_code.h"

namespace reference {

// Every time, then every hash, as lower-case hexadecimal of at least 5 digits.
std::string CodeText(const std::vector<FPCode>& codes);
// URL-safe base64 of the zlib stream of the code text; empty for fewer than 3 codes.
std::string CreateCodeString(std::vector<FPCode> codes);

class Codegen {
  public:
    Codegen(const float* samples, unsigned int sample_count, int start_offset);

    std::string CodeString() const { return code_string; }
    int CodeCount() const { return code_count; }

  private:
    std::string code_string;
    int code_count;
};

}  // namespace reference

#endif
