// Plain code string and pipeline.
#include "reference/plain_codegen.h"

#include <zlib.h>

#include <ios>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "codegen/base64.h"
#include "reference/plain_fingerprint.h"
#include "reference/plain_subband_analysis.h"
#include "reference/plain_whitening.h"

namespace reference {

namespace {

// The limit is 66977792 samples, well below 2^31, so the casts of sample counts and block starts
// to int in the whitening stage cannot overflow.
constexpr unsigned int kMaxSamples = 0x3FE0000;
// The latest start offset whose code times all fit in 32 bits for the longest signal.
constexpr int kMaxStartOffset = 98778170;

std::string Compress(const std::string& text) {
    const uLong length = static_cast<uLong>(text.size());
    // Zero initialisation leaves zalloc, zfree and opaque null, which deflateInit reads to choose
    // zlib's default allocators.
    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(length);
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("Compression failed\n");
    }
    // Text of 30 characters gets 124 bytes, more than deflate needs even for incompressible input,
    // so a single Z_FINISH call can complete the stream.
    std::vector<unsigned char> buffer(2 * length + 64);
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = deflate(&stream, Z_FINISH);
    // Ending the stream before the status check frees zlib's state on the failure path too;
    // total_out is a plain field and stays readable.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("Compression failed\n");
    return base64_encode(buffer.data(), static_cast<unsigned int>(stream.total_out), true);
}

}  // namespace

std::string CodeText(const std::vector<FPCode>& codes) {
    std::ostringstream text;
    text.fill('0');
    text << std::hex << std::nouppercase << std::noshowbase;
    for (const FPCode& code : codes) {
        // The stream resets its width after each insertion, while fill and hex persist, so the
        // width is set per value. 0x1a3 becomes 001a3; a value above 0xfffff takes more digits and
        // is not cut.
        text.width(5);
        text << code.quantized_time;
    }
    for (const FPCode& code : codes) {
        text.width(5);
        text << code.hash_code;
    }
    return text.str();
}

std::string CreateCodeString(std::vector<FPCode> codes) {
    if (codes.size() < 3) return std::string();
    return Compress(CodeText(codes));
}

Codegen::Codegen(const float* samples, unsigned int sample_count, int start_offset)
    : code_string(), code_count(0) {
    if (start_offset > kMaxStartOffset) throw std::runtime_error("Start offset too large\n");
    if (sample_count > kMaxSamples) throw std::runtime_error("File was too big\n");

    std::unique_ptr<Whitening> whitening(new Whitening(samples, sample_count));
    whitening->Compute();
    // The filter bank reads its own copy of the whitened signal.
    std::vector<float> whitened(whitening->WhitenedSamples(),
                                whitening->WhitenedSamples() + whitening->SampleCount());
    std::unique_ptr<SubbandAnalysis> subband(
        new SubbandAnalysis(whitened.data(), static_cast<unsigned int>(whitened.size())));
    subband->Compute();
    // Fingerprint keeps a reference to this matrix, so it needs Energy(), not the temporary copy
    // from EnergyMatrix(), and subband must outlive the call to Compute.
    std::unique_ptr<Fingerprint> fingerprint(new Fingerprint(subband->Energy(), start_offset));
    fingerprint->Compute();

    const std::vector<FPCode>& codes = fingerprint->Codes();
    code_string = CreateCodeString(codes);
    // The count is the true number of codes even when the string is empty: two codes give an empty
    // string and a count of 2.
    code_count = static_cast<int>(codes.size());
}

}  // namespace reference
