// 16-bit PCM to float samples, 8 values at a time where the compiler has vector types.
#include "input/pcm16.h"

#include <cstring>

namespace pcm16 {

#if defined(__GNUC__)
namespace {
typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef float f32x8 __attribute__((vector_size(32)));
}  // namespace
#endif

void ToFloats(const int16_t* values, size_t count, float* out) {
    size_t i = 0;
#if defined(__GNUC__)
    // Lane by lane the operations of ToFloat: widen, convert, scale.
    for (; i + 8 <= count; i += 8) {
        i16x8 pcm;
        std::memcpy(&pcm, values + i, sizeof pcm);
        const i32x8 widened = __builtin_convertvector(pcm, i32x8);
        const f32x8 value = __builtin_convertvector(widened, f32x8) * kScale;
        std::memcpy(out + i, &value, sizeof value);
    }
#endif
    for (; i < count; ++i) out[i] = ToFloat(values[i]);
}

}  // namespace pcm16
