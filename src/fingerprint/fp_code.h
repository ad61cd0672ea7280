// One fingerprint code: the quantized absolute time of an onset and a 20-bit hash of
// the intervals from that onset to later onsets of the same band.
#ifndef QUORVEL_FINGERPRINT_FP_CODE_H
#define QUORVEL_FINGERPRINT_FP_CODE_H

#include <cstdint>

struct FPCode {
    FPCode() : quantized_time(0), hash_code(0) {}
    FPCode(uint32_t t, uint32_t h) : quantized_time(t), hash_code(h) {}
    uint32_t quantized_time;
    uint32_t hash_code;
};

inline bool operator==(const FPCode& a, const FPCode& b) {
    return a.quantized_time == b.quantized_time && a.hash_code == b.hash_code;
}

#endif
