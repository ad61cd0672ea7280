// The streaming C interface (quorvel_stream_*) against the whole-buffer calls of the same
// interface: the same code string and count for every division of the signal into
// pieces, and the same status and message for every input the whole-buffer call refuses;
// then the misuses of a stream handle.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "capi/quorvel.h"
#include "stream_chunks.h"
#include "test_signals.h"

namespace {

using stream_chunks::Chunking;

// The outcome of one fingerprint call: status, message, code string and code count.
struct Outcome {
    quorvel_status status = QUORVEL_ERROR_INTERNAL;
    std::string message;
    std::string code_string;
    size_t code_count = 0;
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.status == b.status && a.message == b.message && a.code_string == b.code_string &&
           a.code_count == b.code_count;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "status " << o.status << " \"" << o.message << "\", " << o.code_count
               << " codes, code string of " << o.code_string.size() << " characters";
}

// Takes the fingerprint and the error of a call, releasing both.
Outcome Take(quorvel_status status, quorvel_fingerprint* fingerprint, quorvel_error* error) {
    Outcome outcome;
    outcome.status = status;
    outcome.message = quorvel_error_message(error);
    EXPECT_EQ(status == QUORVEL_OK, error == nullptr);
    EXPECT_EQ(status == QUORVEL_OK, fingerprint != nullptr);
    if (fingerprint != nullptr) {
        outcome.code_string = quorvel_fingerprint_code_string(fingerprint);
        outcome.code_count = quorvel_fingerprint_code_count(fingerprint);
    }
    quorvel_fingerprint_free(fingerprint);
    quorvel_error_free(error);
    return outcome;
}

Outcome Whole(const std::vector<float>& samples, int offset) {
    quorvel_fingerprint* fingerprint = nullptr;
    quorvel_error* error = nullptr;
    const quorvel_status status =
        quorvel_fingerprint_float(samples.data(), samples.size(), offset, &fingerprint, &error);
    return Take(status, fingerprint, error);
}

Outcome Whole(const std::vector<short>& samples, int offset) {
    quorvel_fingerprint* fingerprint = nullptr;
    quorvel_error* error = nullptr;
    const quorvel_status status =
        quorvel_fingerprint_pcm16(samples.data(), samples.size(), offset, &fingerprint, &error);
    return Take(status, fingerprint, error);
}

quorvel_status Feed(quorvel_stream* stream, const float* samples, size_t count,
                    quorvel_error** error) {
    return quorvel_stream_feed_float(stream, samples, count, error);
}

quorvel_status Feed(quorvel_stream* stream, const short* samples, size_t count,
                    quorvel_error** error) {
    return quorvel_stream_feed_pcm16(stream, samples, count, error);
}

// Feeds the samples in the pieces of chunking (each feed must succeed) and finishes.
template <typename Sample>
Outcome Streamed(const std::vector<Sample>& samples, int offset, Chunking chunking) {
    quorvel_stream* stream = nullptr;
    EXPECT_EQ(quorvel_stream_new(offset, &stream, nullptr), QUORVEL_OK);
    size_t done = 0;
    while (done < samples.size()) {
        const size_t piece = std::min(chunking.Next(), samples.size() - done);
        quorvel_error* error = nullptr;
        const quorvel_status status = Feed(stream, samples.data() + done, piece, &error);
        EXPECT_EQ(status, QUORVEL_OK)
            << "at sample " << done << ": " << quorvel_error_message(error);
        quorvel_error_free(error);
        done += piece;
    }
    EXPECT_EQ(quorvel_stream_sample_count(stream), samples.size());
    quorvel_fingerprint* fingerprint = nullptr;
    quorvel_error* error = nullptr;
    const quorvel_status status = quorvel_stream_finish(stream, &fingerprint, &error);
    quorvel_stream_free(stream);
    return Take(status, fingerprint, error);
}

std::vector<short> ToPcm16(const std::vector<float>& samples) {
    std::vector<short> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        pcm[i] = static_cast<short>(std::lround(samples[i] * 32767.0f));
    }
    return pcm;
}

const char* const kChunkings[] = {"1", "7", "9999", "10000", "10001", "random:1", "random:77"};

TEST(CapiStream, SameFingerprintAsTheWholeBufferForEveryChunking) {
    const std::vector<float> music = test_signals::Music(20 * 11025);
    const std::vector<short> pcm = ToPcm16(music);
    for (int offset : {0, 37}) {
        const Outcome whole_float = Whole(music, offset);
        const Outcome whole_pcm = Whole(pcm, offset);
        ASSERT_EQ(whole_float.status, QUORVEL_OK);
        ASSERT_GT(whole_float.code_count, 100u);
        ASSERT_GT(whole_pcm.code_count, 100u);
        for (const char* chunking : kChunkings) {
            SCOPED_TRACE(std::string("pieces ") + chunking + ", offset " + std::to_string(offset));
            EXPECT_EQ(Streamed(music, offset, Chunking(chunking)), whole_float);
            EXPECT_EQ(Streamed(pcm, offset, Chunking(chunking)), whole_pcm);
        }
    }
}

// Signals around the lengths where the pipeline's output changes: nothing, less than one
// frame, one frame, the whitening block and one sample either side of it.
TEST(CapiStream, SameFingerprintForShortSignals) {
    const std::vector<float> noise = test_signals::Noise(30000, 0.4f, 99u);
    for (size_t length :
         {0u, 1u, 2u, 126u, 127u, 128u, 135u, 9999u, 10000u, 10001u, 20001u, 30000u}) {
        const std::vector<float> samples(noise.begin(), noise.begin() + length);
        for (const char* chunking : {"1", "9999", "random:5"}) {
            SCOPED_TRACE(std::to_string(length) + " samples in pieces " + chunking);
            EXPECT_EQ(Streamed(samples, 0, Chunking(chunking)), Whole(samples, 0));
        }
    }
}

// Floats and 16-bit samples may alternate: v / 32768 either way.
TEST(CapiStream, FloatAndSixteenBitPiecesMix) {
    const std::vector<short> pcm = ToPcm16(test_signals::Music(8 * 11025, 5u));
    quorvel_stream* stream = nullptr;
    ASSERT_EQ(quorvel_stream_new(3, &stream, nullptr), QUORVEL_OK);
    Chunking chunking("random:3");
    bool as_float = false;
    for (size_t done = 0; done < pcm.size(); as_float = !as_float) {
        const size_t piece = std::min(chunking.Next(), pcm.size() - done);
        if (as_float) {
            std::vector<float> floats(piece);
            for (size_t i = 0; i < piece; ++i) floats[i] = pcm[done + i] / 32768.0f;
            ASSERT_EQ(quorvel_stream_feed_float(stream, floats.data(), piece, nullptr), QUORVEL_OK);
        } else {
            ASSERT_EQ(quorvel_stream_feed_pcm16(stream, pcm.data() + done, piece, nullptr),
                      QUORVEL_OK);
        }
        done += piece;
    }
    quorvel_fingerprint* fingerprint = nullptr;
    const quorvel_status status = quorvel_stream_finish(stream, &fingerprint, nullptr);
    quorvel_stream_free(stream);
    EXPECT_EQ(Take(status, fingerprint, nullptr), Whole(pcm, 3));
}

// A NaN or an infinity anywhere (the first sample, inside a block, the last sample)
// gives at Finish the status and message of the whole-buffer call; every feed succeeds.
TEST(CapiStream, NonFiniteSamplesRefusedAsTheWholeBufferRefusesThem) {
    const std::vector<float> music = test_signals::Music(3 * 11025, 8u);
    const float kInfinity = std::numeric_limits<float>::infinity();
    for (float bad : {std::nanf(""), kInfinity, -kInfinity}) {
        for (size_t at : {size_t{0}, size_t{12345}, music.size() - 1}) {
            SCOPED_TRACE(std::to_string(bad) + " at " + std::to_string(at));
            std::vector<float> samples = music;
            samples[at] = bad;
            const Outcome whole = Whole(samples, 0);
            ASSERT_EQ(whole.status, QUORVEL_ERROR_INPUT_REFUSED);
            ASSERT_EQ(whole.message, "Samples must be finite numbers");
            for (const char* chunking : {"1", "10000", "random:9"}) {
                EXPECT_EQ(Streamed(samples, 0, Chunking(chunking)), whole) << chunking;
            }
        }
    }
}

// Address space that can never be read: a call that reads a sample of it crashes.
class Reserved {
  public:
    explicit Reserved(size_t bytes) : bytes_(bytes) {
        address_ =
            mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (address_ == MAP_FAILED) address_ = nullptr;
    }
    ~Reserved() {
        if (address_ != nullptr) munmap(address_, bytes_);
    }
    template <typename T>
    const T* As() const {
        return static_cast<const T*>(address_);
    }

  private:
    size_t bytes_;
    void* address_;
};

// Too many samples: the feed that crosses the limit is refused with the message of the
// whole-buffer call and reads none of its samples; so is everything after it.
TEST(CapiStream, TooManySamplesRefusedAsTheWholeBufferRefusesThem) {
    const size_t kMax = QUORVEL_MAX_SAMPLES;
    const Reserved reserved((kMax + 1) * sizeof(float));
    ASSERT_NE(reserved.As<float>(), nullptr);
    quorvel_fingerprint* fingerprint = nullptr;
    quorvel_error* error = nullptr;
    const quorvel_status whole_status =
        quorvel_fingerprint_float(reserved.As<float>(), kMax + 1, 0, &fingerprint, &error);
    const Outcome whole = Take(whole_status, fingerprint, error);
    ASSERT_EQ(whole.status, QUORVEL_ERROR_INPUT_REFUSED);
    ASSERT_EQ(whole.message, "File was too big");

    const std::vector<float> music = test_signals::Music(30000, 4u);
    const std::vector<short> pcm = ToPcm16(music);
    struct Case {
        const char* what;
        size_t before;    // real samples fed first
        size_t crossing;  // then one feed of this many, from the reserved addresses
        bool as_pcm16;
    };
    const Case cases[] = {
        {"one feed of the limit plus one", 0, kMax + 1, false},
        {"one 16-bit feed of the limit plus one", 0, kMax + 1, true},
        {"a feed one above what is left", 30000, kMax - 30000 + 1, false},
        {"a 16-bit feed one above what is left", 30000, kMax - 30000 + 1, true},
        // (Where size_t has 32 bits, two above the limit.)
        {"a count above 2^32", 30000,
         sizeof(size_t) > 4 ? static_cast<size_t>((uint64_t{1} << 32) + 5) : kMax + 2, false},
        {"the largest count", 1, std::numeric_limits<size_t>::max(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quorvel_stream* stream = nullptr;
        ASSERT_EQ(quorvel_stream_new(0, &stream, nullptr), QUORVEL_OK);
        if (c.as_pcm16) {
            ASSERT_EQ(quorvel_stream_feed_pcm16(stream, pcm.data(), c.before, nullptr), QUORVEL_OK);
        } else {
            ASSERT_EQ(quorvel_stream_feed_float(stream, music.data(), c.before, nullptr),
                      QUORVEL_OK);
        }
        error = nullptr;
        const quorvel_status status =
            c.as_pcm16
                ? quorvel_stream_feed_pcm16(stream, reserved.As<short>(), c.crossing, &error)
                : quorvel_stream_feed_float(stream, reserved.As<float>(), c.crossing, &error);
        EXPECT_EQ(Take(status, nullptr, error), (Outcome{whole.status, whole.message, "", 0}));
        EXPECT_EQ(quorvel_stream_sample_count(stream), c.before);
        // Refused from then on, however few samples follow.
        error = nullptr;
        const quorvel_status later = quorvel_stream_feed_float(stream, music.data(), 1, &error);
        EXPECT_EQ(Take(later, nullptr, error), (Outcome{whole.status, whole.message, "", 0}));
        fingerprint = nullptr;
        error = nullptr;
        const quorvel_status finish = quorvel_stream_finish(stream, &fingerprint, &error);
        EXPECT_EQ(Take(finish, fingerprint, error), (Outcome{whole.status, whole.message, "", 0}));
        quorvel_stream_free(stream);
    }
}

// Misuses of a handle: each is refused as an invalid argument with its message, and
// where the stream survives it, it goes on to the fingerprint of what it was fed.
TEST(CapiStream, MisusesAreInvalidArguments) {
    const std::vector<float> music = test_signals::Music(5 * 11025, 6u);
    const Outcome whole = Whole(music, 0);
    ASSERT_GT(whole.code_count, 10u);
    const Outcome refused{QUORVEL_ERROR_INVALID_ARGUMENT, "", "", 0};
    // Runs call(&error) and checks its status and message.
    auto expect_invalid = [&](auto call, const char* message) {
        quorvel_error* error = nullptr;
        const quorvel_status status = call(&error);
        Outcome expected = refused;
        expected.message = message;
        EXPECT_EQ(Take(status, nullptr, error), expected);
    };
    const short one_pcm = 1;
    quorvel_error* error = nullptr;
    quorvel_fingerprint* fingerprint = nullptr;

    expect_invalid([&](quorvel_error** e) { return quorvel_stream_new(0, nullptr, e); },
                   "stream must not be NULL");
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_float(nullptr, music.data(), 1, e); },
        "stream must not be NULL");
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_pcm16(nullptr, &one_pcm, 1, e); },
        "stream must not be NULL");
    fingerprint = reinterpret_cast<quorvel_fingerprint*>(1);
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_finish(nullptr, &fingerprint, e); },
        "stream must not be NULL");
    EXPECT_EQ(fingerprint, nullptr);
    EXPECT_EQ(quorvel_stream_sample_count(nullptr), 0u);
    quorvel_stream_free(nullptr);

    quorvel_stream* stream = nullptr;
    ASSERT_EQ(quorvel_stream_new(0, &stream, &error), QUORVEL_OK);
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(quorvel_stream_feed_float(stream, music.data(), 1000, nullptr), QUORVEL_OK);
    // NULL samples: refused with a count, accepted without one.
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_float(stream, nullptr, 5, e); },
        "samples must not be NULL");
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_pcm16(stream, nullptr, 5, e); },
        "samples must not be NULL");
    EXPECT_EQ(quorvel_stream_feed_float(stream, nullptr, 0, nullptr), QUORVEL_OK);
    EXPECT_EQ(quorvel_stream_feed_pcm16(stream, nullptr, 0, nullptr), QUORVEL_OK);
    EXPECT_EQ(quorvel_stream_sample_count(stream), 1000u);
    // No place for the fingerprint: refused, and the stream is not finished by it.
    expect_invalid([&](quorvel_error** e) { return quorvel_stream_finish(stream, nullptr, e); },
                   "fingerprint must not be NULL");
    ASSERT_EQ(quorvel_stream_feed_float(stream, music.data() + 1000, music.size() - 1000, nullptr),
              QUORVEL_OK);
    fingerprint = nullptr;
    error = nullptr;
    const quorvel_status status = quorvel_stream_finish(stream, &fingerprint, &error);
    EXPECT_EQ(Take(status, fingerprint, error), whole);

    // Finished: no more samples, and no second fingerprint.
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_float(stream, music.data(), 1, e); },
        "the stream is finished: no more samples");
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_feed_pcm16(stream, &one_pcm, 1, e); },
        "the stream is finished: no more samples");
    fingerprint = reinterpret_cast<quorvel_fingerprint*>(1);
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_finish(stream, &fingerprint, e); },
        "the stream is already finished");
    EXPECT_EQ(fingerprint, nullptr);
    EXPECT_EQ(quorvel_stream_sample_count(stream), music.size());
    quorvel_stream_free(stream);

    // A refused finish finishes the stream too; a stream may be freed unfinished.
    std::vector<float> bad = music;
    bad[7] = std::nanf("");
    ASSERT_EQ(quorvel_stream_new(0, &stream, nullptr), QUORVEL_OK);
    ASSERT_EQ(quorvel_stream_feed_float(stream, bad.data(), bad.size(), nullptr), QUORVEL_OK);
    EXPECT_EQ(quorvel_stream_finish(stream, &fingerprint, nullptr), QUORVEL_ERROR_INPUT_REFUSED);
    expect_invalid(
        [&](quorvel_error** e) { return quorvel_stream_finish(stream, &fingerprint, e); },
        "the stream is already finished");
    quorvel_stream_free(stream);
    ASSERT_EQ(quorvel_stream_new(0, &stream, nullptr), QUORVEL_OK);
    ASSERT_EQ(quorvel_stream_feed_float(stream, music.data(), music.size(), nullptr), QUORVEL_OK);
    quorvel_stream_free(stream);
}

// Streams on several threads at once, each its own, in its own pieces.
TEST(CapiStream, ThreadsEachWithTheirOwnStream) {
#ifdef QUORVEL_TESTS_UNDER_EMULATION
    GTEST_SKIP() << "threads are not run under user-mode emulation";
#endif
    std::vector<std::vector<float>> signals;
    std::vector<Outcome> expected;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        signals.push_back(test_signals::Music(6 * 11025, seed));
        expected.push_back(Whole(signals.back(), static_cast<int>(seed)));
    }
    std::vector<Outcome> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            const size_t s = t % signals.size();
            got[t] = Streamed(signals[s], static_cast<int>(s + 1),
                              Chunking("random:" + std::to_string(t)));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], expected[t % signals.size()]) << t;
}

}  // namespace
