// The 32-bit MurmurHash2 of a byte string (multiplier 0x5bd1e995, shift 24),
// reading 4-byte blocks as little-endian words.
#ifndef QUORVEL_FINGERPRINT_MURMUR_HASH2_H
#define QUORVEL_FINGERPRINT_MURMUR_HASH2_H

unsigned int MurmurHash2(const void* key, int len, unsigned int seed);

#endif
