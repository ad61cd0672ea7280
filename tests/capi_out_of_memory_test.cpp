// The C interface when memory runs out: every allocation made with operator new during a
// call is made to fail in turn, and each call must then return a status (never let
// std::bad_alloc escape), hand back no result, and leak nothing (checked by
// LeakSanitizer in the sanitizer tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "capi/quorvel.h"

namespace {

// Allocations left before the next one fails; negative: none fails.
std::atomic<long> allocations_before_failure{-1};

void* allocate(std::size_t size) {
    long left = allocations_before_failure.load();
    while (left >= 0 && !allocations_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

std::vector<float> Tones(unsigned int count) {
    std::vector<float> samples(count);
    for (unsigned int i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(0.3 * std::sin(0.05 * i) * std::sin(0.0007 * i) +
                                        0.2 * std::sin(0.31 * i) * (i / 2000 % 2));
    }
    return samples;
}

// Runs call with the n-th allocation failing, for n = 0, 1, ... until a run needs no
// more than n allocations; that run must return expected (and its result is given to
// release). Every run in which an allocation failed must end in the out-of-memory status
// (or in expected_failure, when memory ran out only while reporting it) with an error
// object, and no result. Returns the number of runs in which an allocation failed.
template <typename Call, typename Release>
int FailEachAllocation(Call call, Release release, quorvel_status expected) {
    for (int n = 0;; ++n) {
        void* result = reinterpret_cast<void*>(1);
        quorvel_error* error = nullptr;
        allocations_before_failure = n;
        quorvel_status status = call(&result, &error);
        bool ran_out = allocations_before_failure.load() < 0;
        allocations_before_failure = -1;
        if (!ran_out) {
            EXPECT_EQ(status, expected) << "after " << n << " allocations";
            if (status == QUORVEL_OK) release(result);
            quorvel_error_free(error);
            return n;
        }
        EXPECT_TRUE(status == QUORVEL_ERROR_OUT_OF_MEMORY || status == expected)
            << "status " << status << " when allocation " << n << " failed";
        EXPECT_NE(status, QUORVEL_OK) << "allocation " << n << " failed";
        EXPECT_EQ(result, nullptr);
        if (error == nullptr) {
            ADD_FAILURE() << "no error object when allocation " << n << " failed";
            return -1;
        }
        if (status == QUORVEL_ERROR_OUT_OF_MEMORY) {
            EXPECT_STREQ(quorvel_error_message(error), "out of memory");
        }
        quorvel_error_free(error);
    }
}

void NoResult(void*) {}

TEST(CapiOutOfMemory, FingerprintAndDecodeReportIt) {
    const std::vector<float> samples = Tones(3 * 11025);
    std::string code_string;
    int failing_runs = FailEachAllocation(
        [&](void** result, quorvel_error** error) {
            return quorvel_fingerprint_float(samples.data(), samples.size(), 0,
                                             reinterpret_cast<quorvel_fingerprint**>(result),
                                             error);
        },
        [&](void* result) {
            quorvel_fingerprint* fingerprint = static_cast<quorvel_fingerprint*>(result);
            code_string = quorvel_fingerprint_code_string(fingerprint);
            quorvel_fingerprint_free(fingerprint);
        },
        QUORVEL_OK);
    EXPECT_GT(failing_runs, 5);
    ASSERT_FALSE(code_string.empty());

    size_t decoded = 0;
    failing_runs = FailEachAllocation(
        [&](void** result, quorvel_error** error) {
            return quorvel_decode_code_string(code_string.c_str(),
                                              reinterpret_cast<quorvel_codes**>(result), error);
        },
        [&](void* result) {
            quorvel_codes* codes = static_cast<quorvel_codes*>(result);
            decoded = quorvel_codes_count(codes);
            quorvel_codes_free(codes);
        },
        QUORVEL_OK);
    EXPECT_GT(failing_runs, 2);
    EXPECT_GT(decoded, 2u);
}

// A stream made, fed in pieces and finished, with each allocation failing in turn: the
// failing call reports it, and the stream then refuses to go on (a pipeline left half
// way by a failed allocation would give wrong codes) until it is freed.
TEST(CapiOutOfMemory, StreamReportsItAndStops) {
    const std::vector<float> samples = Tones(3 * 11025);
    quorvel_fingerprint* whole = nullptr;
    ASSERT_EQ(quorvel_fingerprint_float(samples.data(), samples.size(), 0, &whole, nullptr),
              QUORVEL_OK);
    const std::string expected = quorvel_fingerprint_code_string(whole);
    quorvel_fingerprint_free(whole);
    ASSERT_FALSE(expected.empty());

    std::string code_string;
    int refused_after = 0;
    const int failing_runs = FailEachAllocation(
        [&](void** result, quorvel_error** error) {
            *result = nullptr;
            quorvel_stream* stream = nullptr;
            quorvel_status status = quorvel_stream_new(0, &stream, error);
            if (status != QUORVEL_OK) return status;
            for (size_t done = 0; done < samples.size() && status == QUORVEL_OK; done += 5000) {
                const size_t piece = std::min<size_t>(5000, samples.size() - done);
                status = quorvel_stream_feed_float(stream, samples.data() + done, piece, error);
            }
            if (status == QUORVEL_OK) {
                status = quorvel_stream_finish(
                    stream, reinterpret_cast<quorvel_fingerprint**>(result), error);
            } else if (status == QUORVEL_ERROR_OUT_OF_MEMORY) {
                // Memory is back (only one allocation fails), but the stream stays stopped.
                const long saved = allocations_before_failure.exchange(-1);
                quorvel_fingerprint* after = nullptr;
                quorvel_error* again = nullptr;
                EXPECT_EQ(quorvel_stream_feed_float(stream, samples.data(), 1, nullptr),
                          QUORVEL_ERROR_OUT_OF_MEMORY);
                EXPECT_EQ(quorvel_stream_finish(stream, &after, &again),
                          QUORVEL_ERROR_OUT_OF_MEMORY);
                EXPECT_EQ(after, nullptr);
                quorvel_error_free(again);
                ++refused_after;
                allocations_before_failure = saved;
            }
            quorvel_stream_free(stream);
            return status;
        },
        [&](void* result) {
            quorvel_fingerprint* fingerprint = static_cast<quorvel_fingerprint*>(result);
            code_string = quorvel_fingerprint_code_string(fingerprint);
            quorvel_fingerprint_free(fingerprint);
        },
        QUORVEL_OK);
    EXPECT_GT(failing_runs, 5);
    EXPECT_GT(refused_after, 0);
    EXPECT_EQ(code_string, expected);
}

TEST(CapiOutOfMemory, WhileReportingAnotherFailure) {
    std::vector<float> samples = Tones(1000);
    samples[500] = std::nanf("");
    int failing_runs = FailEachAllocation(
        [&](void** result, quorvel_error** error) {
            return quorvel_fingerprint_float(samples.data(), samples.size(), 0,
                                             reinterpret_cast<quorvel_fingerprint**>(result),
                                             error);
        },
        NoResult, QUORVEL_ERROR_INPUT_REFUSED);
    EXPECT_GT(failing_runs, 0);

    failing_runs = FailEachAllocation(
        [&](void** result, quorvel_error** error) {
            return quorvel_decode_code_string("not a code string",
                                              reinterpret_cast<quorvel_codes**>(result), error);
        },
        NoResult, QUORVEL_ERROR_BAD_CODE_STRING);
    EXPECT_GT(failing_runs, 0);
}

}  // namespace
