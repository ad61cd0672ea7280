// Code string parser: undoes the code string (URL-safe base64, zlib, hexadecimal code
// text) into its codes, and regroups the codes into the onsets of each of the 8 bands.
#ifndef QUORVEL_MATCH_CODE_PARSER_H
#define QUORVEL_MATCH_CODE_PARSER_H

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/code_string.h"
#include "fingerprint/fp_code.h"

namespace match {

constexpr int kBands = 8;
constexpr int kCodesPerOnset = 6;
// One time unit of the codes in seconds: the quantisation divides milliseconds by
// 256/11025 (in single precision), rounds, multiplies by 256/11025 (in double) and
// divides by 23, so a unit is 23 ms to within 2e-8.
constexpr double kSecondsPerUnit = 0.023;

// The hash of the codes that describe no interval pair (band byte only), per band.
extern const std::array<uint32_t, kBands> kFillerHash;

using ::CodeStringError;

// One onset of a band: its quantized time and the hashes of the interval pairs it
// starts (6, or 3 and 1 for the last two onsets of a band that have codes).
struct Onset {
    uint32_t time = 0;
    int hash_count = 0;
    std::array<uint32_t, kCodesPerOnset> hashes{};
};

// The codes of one code string regrouped by band: bands[b] lists band b's onsets in
// time order. code_count counts every code, filler codes included.
struct CodeSet {
    std::array<std::vector<Onset>, kBands> bands;
    int code_count = 0;
    int OnsetCount() const;
};

// Reading the code string and its code text (codegen/code_string.h).
using ::InflateCodeString;
using ::ParseCodeText;

// The codes regrouped into per-band onsets. Each band that has codes ends with an onset
// whose codes 1 to 5 carry the band's filler hash, the one before it (if any) with codes
// 3 to 5. Throws CodeStringError when the codes do not have that structure.
CodeSet GroupCodes(const std::vector<FPCode>& codes);

// The codes of a CodeSet in the order the pipeline writes them, filler codes included;
// Codegen::createCodeString of them gives the code string back.
std::vector<FPCode> CodesOf(const CodeSet& codes);

// InflateCodeString, ParseCodeText and GroupCodes in one step; the empty string gives
// an empty CodeSet.
CodeSet ParseCodeString(const std::string& code_string);

}  // namespace match

#endif
