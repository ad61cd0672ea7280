// The code string format, written and read in one place. A code string is the code text
// (every code's time, then every code's hash, as lower-case hexadecimal of at least 5
// digits) deflated into one zlib stream and written in URL-safe base64 with "=" padding.
// Codegen::createCodeString and Codegen::compress write it through WriteCodeText and
// DeflateCodeText; the C interface, the matcher and the quorvel program read it back
// through InflateCodeString and ParseCodeText, with the same checks and messages.
#ifndef QUORVEL_CODEGEN_CODE_STRING_H
#define QUORVEL_CODEGEN_CODE_STRING_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "fingerprint/fp_code.h"

// The longest code text that a code string made by the pipeline can hold; the reader
// refuses any stream that inflates to more. The pipeline takes at most
// Codegen::kMaxSamples = 66977792 samples:
// - the filter bank makes one energy frame per 8 samples and the onset detector one
//   onset frame per 4 energy frames, so there are fewer than 66977792 / 32 = 2093056
//   onset frames;
// - an onset of a band less than 128 onset frames after the band's previous one replaces
//   it, so the onsets of a band are at least 128 frames apart: at most
//   ceil(2093056 / 128) = 16352 onsets per band;
// - each of the 8 bands gives 6 codes per onset (none for its last two), so at most
//   6 * 8 * 16352 = 784896 codes;
// - a code has a time of at most 8 hexadecimal digits (its 32 bits; more than 5 only far
//   into a recording, and the bound does not rely on the quantizer keeping it shorter)
//   and a 20-bit hash of exactly 5 digits, so at most 13 digits per code.
// 784896 * 13 = 10203648 bytes (about 10 MB).
constexpr size_t kMaxCodeTextBytes =
    size_t{8} * 6 * ((Codegen::kMaxSamples / 32 + 127) / 128) * (8 + 5);
static_assert(kMaxCodeTextBytes == 10203648, "the derivation above");

// A code string or code text that is not what the pipeline writes; what() says why,
// starting with the kind of fault: "bad base64", "bad zlib", "too long", "bad hex" or
// "count mismatch".
class CodeStringError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---- Writing ----

// The code text of codes: every time, then every hash, each in lower-case hexadecimal
// padded with 0 to at least 5 digits and never cut.
std::string WriteCodeText(const std::vector<FPCode>& codes);
// The code text of the codes of parts[0], then parts[1], ... as one sequence, each part
// given by onset: times[p] holds the time of each onset, hashes[p] its 6 codes' hashes
// (6 * times[p].size() of them). The same text as WriteCodeText of those codes.
std::string WriteOnsetCodeText(const std::vector<uint32_t>* times,
                               const std::vector<uint32_t>* hashes, size_t part_count);

// The code string of a text: its zlib stream at the default level, in URL-safe base64.
// Throws std::runtime_error("Compression failed\n") if zlib fails.
std::string DeflateCodeText(const std::string& text);

// ---- Reading ----

// The code text inside a code string. Every character must be in the URL-safe alphabet
// the writer uses (the standard alphabet's "+" and "/" are refused), the length a
// multiple of 4 with at most two "=" at the end and nowhere else; the bytes must be one
// complete zlib stream and nothing after it, inflating to at most kMaxCodeTextBytes
// (inflating stops there, so nothing larger is ever allocated). Throws CodeStringError;
// std::bad_alloc when memory runs out, std::logic_error if zlib cannot start.
std::string InflateCodeString(const std::string& code_string);

// The codes of a code text as the pipeline writes it (all times, then all hashes, each at
// least 5 hexadecimal digits; the codes of an onset come in runs of 6 equal times). Times
// wider than 5 digits are found from that structure. Throws CodeStringError.
std::vector<FPCode> ParseCodeText(const std::string& text);

// The codes of any code text of exactly 5 digits per field (half the text times, half
// hashes), whatever its structure. Throws CodeStringError.
std::vector<FPCode> ParseFixedWidthCodeText(const std::string& text);

#endif
