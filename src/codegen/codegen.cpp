// The Codegen constructor: runs every stage once over the caller's samples and keeps
// only the code string and the number of codes.
#include "codegen/codegen.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "fingerprint/fingerprint.h"
#include "input/audio_buffer_input.h"

namespace {

// The largest magnitude (bits without the sign) of count floats.
uint32_t largest_magnitude(const float* samples, unsigned int count) {
    uint32_t largest = 0;
    for (unsigned int i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        bits &= 0x7fffffffu;
        largest = bits > largest ? bits : largest;
    }
    return largest;
}

// True if every sample is finite: a float is NaN or infinite exactly when its magnitude
// bits are at least those of infinity. Blocks of a fixed length let the compiler
// vectorise the reduction (half the instructions of testing each sample with isfinite).
bool all_finite(const float* samples, unsigned int count) {
    constexpr uint32_t kInfinity = 0x7f800000u;
    constexpr unsigned int kBlock = 4096;
    unsigned int start = 0;
    for (; count - start >= kBlock; start += kBlock) {
        if (largest_magnitude(samples + start, kBlock) >= kInfinity) return false;
    }
    return largest_magnitude(samples + start, count - start) < kInfinity;
}

}  // namespace

Codegen::Codegen(const float* samples, unsigned int sample_count, int start_offset)
    : code_string(), code_count(0) {
    if (sample_count > kMaxSamples) throw std::runtime_error("File was too big\n");
    // A NaN or an infinity would spread through the predictor and the band energies and
    // make every later comparison meaningless, so such a buffer is refused outright.
    if (!all_finite(samples, sample_count)) {
        throw std::runtime_error("Samples must be finite numbers\n");
    }

    // The stages are owned here only; unique_ptr releases whatever exists if a stage
    // throws, and on the normal path they are released explicitly in the order below.
    std::unique_ptr<Whitening> whitening(new Whitening(samples, sample_count));
    whitening->Compute();

    // The buffer source takes its own copy of the whitened signal.
    std::unique_ptr<AudioBufferInput> buffer_input(new AudioBufferInput());
    buffer_input->SetBuffer(whitening->WhitenedSamples(), whitening->SampleCount());

    std::unique_ptr<SubbandAnalysis> subband(new SubbandAnalysis(buffer_input.get()));
    subband->Compute();

    std::unique_ptr<Fingerprint> fingerprint(new Fingerprint(subband.get(), start_offset));
    fingerprint->Compute();

    const std::vector<FPCode>& codes = fingerprint->Codes();
    code_string = createCodeString(codes);  // by value: the stage's vector is copied
    code_count = static_cast<int>(codes.size());

    // Each stage goes before the one it read from.
    fingerprint.reset();
    subband.reset();
    whitening.reset();
    buffer_input.reset();
}
