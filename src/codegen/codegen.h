// Codegen: runs the whole pipeline over a float sample buffer (mono, 11025 Hz) in its
// constructor: whitening, subband energies, onsets and code hashing, code string. It
// feeds the buffer to a CodegenStream (codegen_stream.h), which takes a signal in pieces.
// Only the code string and the code count outlive the constructor.
#ifndef QUORVEL_CODEGEN_CODEGEN_H
#define QUORVEL_CODEGEN_CODEGEN_H

#include <string>
#include <utility>
#include <vector>

#include "fingerprint/fp_code.h"

class Codegen {
  public:
    // At most kMaxSamples samples; more throw std::runtime_error("File was too big\n").
    // A buffer holding a NaN or an infinity throws "Samples must be finite numbers\n".
    static constexpr unsigned int kMaxSamples = 0x3FE0000;
    // The latest start offset in seconds (about 3.1 years) at which every code time of a
    // signal of kMaxSamples samples fits in the 32 bits of a code's time, in units of
    // about 23 ms; a later one throws std::runtime_error("Start offset too large\n")
    // before any sample is read. Earlier offsets, negative ones included, are all taken.
    static constexpr int kMaxStartOffset = 98778170;
    static constexpr double kVersion = 4.12;

    Codegen(const float* samples, unsigned int sample_count, int start_offset);

    std::string CodeString() const { return code_string; }
    int CodeCount() const { return code_count; }
    double Version() const { return kVersion; }

    // Hexadecimal code text (all times, then all hashes) compressed and base64 encoded;
    // empty for fewer than 3 codes. Defined in code_string.cpp.
    static std::string createCodeString(std::vector<FPCode> codes);
    // URL-safe base64 of the zlib stream of text.
    static std::string compress(const std::string& text);

  private:
    // The file job's result holds only the code string and the code count; the record it
    // exports to outside callers gets a Codegen that holds them (job/codegen_file.cpp).
    friend class FileJobCodegen;
    Codegen(std::string code_string, int code_count)
        : code_string(std::move(code_string)), code_count(code_count) {}

    std::string code_string;
    int code_count;
};

#endif
