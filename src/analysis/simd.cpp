// Run-time choice of the instruction set for the analysis kernels.
#include "analysis/simd.h"

#include <atomic>

namespace simd {

namespace {

// -1 until the first query. Every value ever stored is a supported instruction set, so
// concurrent readers see either the detected choice or a pinned one.
std::atomic<int> active_isa{-1};

}  // namespace

bool IsaSupported(Isa isa) {
    switch (isa) {
        case Isa::kBaseline:
            return true;
        case Isa::kAvx2:
#if QUORVEL_SIMD_X86
            __builtin_cpu_init();  // harmless if already done; needed before main
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
    }
    return false;
}

Isa ActiveIsa() {
    int isa = active_isa.load(std::memory_order_relaxed);
    if (isa < 0) {
        isa = static_cast<int>(IsaSupported(Isa::kAvx2) ? Isa::kAvx2 : Isa::kBaseline);
        active_isa.store(isa, std::memory_order_relaxed);
    }
    return static_cast<Isa>(isa);
}

bool UseIsa(Isa isa) {
    if (!IsaSupported(isa)) return false;
    active_isa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

}  // namespace simd
