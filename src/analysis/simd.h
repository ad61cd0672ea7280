// Vector types for the analysis kernels and the run-time choice of instruction set.
// Every kernel is written once over GCC vector types and compiled twice: for the
// baseline of the architecture (SSE2 on x86-64, NEON on AArch64, plain scalar code
// elsewhere) and, on x86-64, for AVX2. Which one runs is decided on the processor at
// hand, so one binary runs on any x86-64. FMA is never enabled: every product is rounded
// before it is added, lane by lane exactly as in scalar code.
#ifndef QUORVEL_ANALYSIS_SIMD_H
#define QUORVEL_ANALYSIS_SIMD_H

#include <cfloat>
#include <cstring>

// The codes depend on every rounding, so the build refuses targets whose float arithmetic
// is not plain IEEE single and double precision: expressions evaluated with extra
// precision (x87), or vector float arithmetic on ARMv7 NEON, which flushes subnormal
// values to zero (32-bit ARM builds use the VFP unit only: -mfpu=vfpv3-d16).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "float and double expressions must be evaluated in their own precision"
#endif
#if defined(__arm__) && !defined(__aarch64__) && defined(__ARM_NEON)
#error "32-bit ARM NEON flushes subnormal floats to zero: build with -mfpu=vfpv3-d16"
#endif

#if defined(__x86_64__)
#define QUORVEL_SIMD_X86 1
#define QUORVEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QUORVEL_SIMD_X86 0
#endif

// Kernels are inlined into the per-instruction-set entry points that call them, so that
// each copy is compiled for its caller's instruction set.
#define QUORVEL_KERNEL inline __attribute__((always_inline))

namespace simd {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

// Unaligned vector load and store; compile to single vector moves.
#define QUORVEL_LOAD(vector, pointer) std::memcpy(&(vector), (pointer), sizeof(vector))
#define QUORVEL_STORE(pointer, vector) std::memcpy((pointer), &(vector), sizeof(vector))

enum class Isa { kBaseline, kAvx2 };

// The instruction set the kernels run with: AVX2 where the processor has it, else the
// baseline, unless UseIsa pinned one.
Isa ActiveIsa();
bool IsaSupported(Isa isa);
// Pins the kernels to isa (used by the tests to check every variant on one machine).
// Returns false, and changes nothing, if this processor cannot run it.
bool UseIsa(Isa isa);

}  // namespace simd

#endif
