// 16-bit PCM samples to float samples: a value v becomes v / 32768. Both steps are exact
// (v widened to float needs no rounding, and the scale 2^-15 only moves the exponent), so
// every path that turns PCM into samples gives the same floats: the sample sources reading
// a decoder's stream, and callers that hand over 16-bit buffers.
#ifndef QUORVEL_INPUT_PCM16_H
#define QUORVEL_INPUT_PCM16_H

#include <cstddef>
#include <cstdint>

namespace pcm16 {

// 2^-15.
constexpr float kScale = 3.0517578125e-05f;

inline float ToFloat(int16_t value) {
    const int32_t widened = value;
    return static_cast<float>(widened) * kScale;
}

// Converts count values (in the host's byte order) to floats at out, as ToFloat does.
void ToFloats(const int16_t* values, size_t count, float* out);

}  // namespace pcm16

#endif
