// FUZZ_CHECK: the property check of the fuzz targets. A broken property prints what
// broke and aborts, which libFuzzer (and the corpus replay) reports as a crash with the
// input that caused it.
#ifndef QUORVEL_TESTS_FUZZ_FUZZ_CHECK_H
#define QUORVEL_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                               \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                   \
            std::fputc('\n', stderr);                                                            \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

#endif
