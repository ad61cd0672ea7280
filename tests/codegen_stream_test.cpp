// CodegenStream gives the code string and code count of the plain pipeline (and of
// Codegen) for any division of the signal into pieces: pieces of 1, 7 and around the
// whitening block length, pseudo-random ones, on varied signals with lengths around every
// whitening block, filter-bank frame and envelope boundary, through a long digital
// silence, at every kind of start offset, from 16-bit samples, and with every
// instruction set this processor can run, also when the instruction set changes between
// pieces. And it refuses what Codegen refuses, at the documented call.
#include "codegen/codegen_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "code_text.h"
#include "codegen/codegen.h"
#include "equivalence_support.h"
#include "reference/plain_codegen.h"
#include "stream_chunks.h"
#include "test_signals.h"

namespace {

using stream_chunks::Chunking;

const char* const kChunkings[] = {"1",     "7",        "9999",     "10000",
                                  "10001", "random:1", "random:2", "random:3"};

struct Result {
    int count;
    std::string code;
};

bool operator==(const Result& a, const Result& b) { return a.count == b.count && a.code == b.code; }

std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << r.count << " codes, \"" << r.code.substr(0, 40)
               << (r.code.size() > 40 ? "...\"" : "\"");
}

template <typename Sample>
Result Streamed(const Sample* samples, size_t count, int offset, const std::string& chunking) {
    CodegenStream stream(offset);
    stream_chunks::FeedAll(stream, samples, count, Chunking(chunking));
    EXPECT_EQ(stream.SampleCount(), count);
    return {stream.CodeCount(), stream.CodeString()};
}

Result Plain(const float* samples, size_t count, int offset) {
    reference::Codegen plain(samples, static_cast<unsigned int>(count), offset);
    return {plain.CodeCount(), plain.CodeString()};
}

Result Whole(const float* samples, size_t count, int offset) {
    Codegen codegen(samples, static_cast<unsigned int>(count), offset);
    return {codegen.CodeCount(), codegen.CodeString()};
}

// The plain pipeline's result, and that Codegen and the stream in every chunking give it.
// Returns the plain result.
Result ExpectSameAsPlain(const float* samples, size_t count, int offset, const std::string& what,
                         const std::vector<std::string>& chunkings) {
    const Result plain = Plain(samples, count, offset);
    EXPECT_EQ(Whole(samples, count, offset), plain) << what << ", Codegen";
    for (const std::string& chunking : chunkings) {
        EXPECT_EQ(Streamed(samples, count, offset, chunking), plain)
            << what << ", pieces " << chunking;
    }
    return plain;
}

std::vector<std::string> AllChunkings() {
    return std::vector<std::string>(std::begin(kChunkings), std::end(kChunkings));
}

class CodegenStreamIsa : public ::testing::TestWithParam<simd::Isa> {};

TEST_P(CodegenStreamIsa, SameCodesAsThePlainPipelineAtEveryBoundary) {
    equivalence::ScopedIsa isa(GetParam());
    // Fewer than 127 samples (no frame), the first frames (a frame counts from 135
    // samples on, one more per 8), the first envelope frames (8 energy frames, from 191
    // samples), the first whitening blocks and their last short block (10000 samples and
    // the one after, 20000 and around), lengths where the last block is shorter than the
    // predictor's order or the frames straddle the block boundary, and longer signals.
    const unsigned int lengths[] = {0,     1,     2,     40,    41,    126,   127,   128,   134,
                                    135,   136,   142,   143,   190,   191,   223,   1000,  9999,
                                    10000, 10001, 10002, 10040, 10041, 10042, 10135, 10136, 19999,
                                    20000, 20001, 20002, 30041, 65543, 110257};
    const std::vector<equivalence::Signal> signals = equivalence::Signals(110257);
    size_t with_codes = 0;
    for (const equivalence::Signal& signal : signals) {
        for (unsigned int n : lengths) {
            const Result plain = ExpectSameAsPlain(
                signal.samples.data(), n, 0, signal.name + " " + std::to_string(n), AllChunkings());
            if (!plain.code.empty()) ++with_codes;
        }
    }
    // The comparison means something only if many of the cases give codes.
    EXPECT_GT(with_codes, 35u);
}

TEST_P(CodegenStreamIsa, SameCodesThroughALongSilence) {
    equivalence::ScopedIsa isa(GetParam());
    // Long enough for the prediction error of the whitening to fall to zero, where the
    // recursion stops early, and for the onset threshold to decay to zero; then music.
    std::vector<float> x = test_signals::Music(30000, 5u);
    x.resize(30000 + 7300000, 0.0f);
    const std::vector<float> tail = test_signals::Music(60000, 6u);
    x.insert(x.end(), tail.begin(), tail.end());
    const Result plain =
        ExpectSameAsPlain(x.data(), x.size(), 3, "music, silence, music", {"10000", "random:4"});
    EXPECT_GT(plain.count, 0);
}

TEST_P(CodegenStreamIsa, SameCodesAtEveryStartOffset) {
    equivalence::ScopedIsa isa(GetParam());
    const std::vector<float> music = test_signals::Music(11025 * 20, 23u);
    // Negative (times before the start clamp to 0), large, wide (times of 2^20 units and
    // more, written with 6 digits: from about 24348 s on), around where the rounded step
    // count passes 2^31, far in, the latest offset taken, and the lowest.
    for (int offset : {-3600, -1, 0, 37, 24348, 30000, 49863, 49865, 1000000,
                       Codegen::kMaxStartOffset, INT_MIN}) {
        const Result plain =
            ExpectSameAsPlain(music.data(), music.size(), offset,
                              "offset " + std::to_string(offset), {"4096", "random:5"});
        ASSERT_GT(plain.count, 0);
        if (offset == 30000) {
            // Wide times make the code text longer than 10 digits per code.
            EXPECT_GT(CodeText(plain.code).size(), 10u * plain.count);
        }
    }
}

TEST_P(CodegenStreamIsa, SixteenBitSamplesAreConvertedAsThePcmSources) {
    equivalence::ScopedIsa isa(GetParam());
    // Music rounded to 16 bits, loud enough to clip at both extremes.
    const std::vector<float> music = test_signals::Music(11025 * 8, 29u);
    std::vector<int16_t> pcm(music.size());
    for (size_t i = 0; i < music.size(); ++i) {
        const double v = std::round(music[i] * 32768.0 * 3.0);
        pcm[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    std::vector<float> floats(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) floats[i] = static_cast<float>(pcm[i]) / 32768.0f;
    const Result whole = Whole(floats.data(), floats.size(), 5);
    ASSERT_GT(whole.count, 0);
    for (const char* chunking : {"1", "9", "10001", "random:6"}) {
        EXPECT_EQ(Streamed(pcm.data(), pcm.size(), 5, chunking), whole) << chunking;
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, CodegenStreamIsa, ::testing::ValuesIn(equivalence::SupportedIsas()),
                         [](const ::testing::TestParamInfo<simd::Isa>& info) {
                             return equivalence::IsaName(info.param);
                         });

// The state a stage carries between pieces does not depend on the instruction set that
// made it: alternating the instruction set from piece to piece gives the same codes.
TEST(CodegenStream, InstructionSetMayChangeBetweenPieces) {
    const std::vector<simd::Isa> isas = equivalence::SupportedIsas();
    if (isas.size() < 2) GTEST_SKIP() << "this processor runs one instruction set only";
    const std::vector<float> music = test_signals::Music(11025 * 15, 31u);
    const Result plain = Plain(music.data(), music.size(), 0);
    ASSERT_GT(plain.count, 0);
    for (const char* text : {"777", "random:7"}) {
        CodegenStream stream(0);
        Chunking chunking(text);
        size_t done = 0;
        for (size_t piece = 0; done < music.size(); ++piece) {
            equivalence::ScopedIsa isa(isas[piece % isas.size()]);
            const size_t size = std::min(chunking.Next(), music.size() - done);
            stream.Feed(music.data() + done, size);
            done += size;
        }
        stream.Finish();
        EXPECT_EQ((Result{stream.CodeCount(), stream.CodeString()}), plain) << text;
    }
}

// What a signal is refused for, and at which call: a signal above the limit at the Feed
// that takes it there (whatever it holds, as Codegen checks the length first), a NaN or an
// infinity at Finish.
TEST(CodegenStream, RefusesWhatCodegenRefusesAtTheDocumentedCall) {
    const std::string kTooBig = "File was too big\n";
    const std::string kNotFinite = "Samples must be finite numbers\n";
    const size_t kMax = Codegen::kMaxSamples;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> music = test_signals::Music(30000, 37u);
    std::vector<float> with_nan = music;
    with_nan[12345] = nan;
    std::vector<float> with_inf_last = music;
    with_inf_last.back() = -inf;
    std::vector<float> with_inf_first = music;
    with_inf_first[0] = inf;

    struct Piece {
        const float* samples;
        size_t count;  // may exceed the samples' length when the piece must not be read
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        int refused_piece;      // the Feed that throws kTooBig, or -1
        std::string at_finish;  // what Finish throws, or "" for nothing
    };
    const Case cases[] = {
        {"a NaN",
         {{music.data(), 20000}, {with_nan.data(), 30000}, {music.data(), 9}},
         -1,
         kNotFinite},
        {"infinity in the last sample",
         {{music.data(), 7}, {with_inf_last.data(), 30000}},
         -1,
         kNotFinite},
        {"infinity in the first sample", {{with_inf_first.data(), 30000}}, -1, kNotFinite},
        // The count alone is refused; the piece is far shorter and must not be read.
        {"above the limit at once", {{music.data(), kMax + 1}}, 0, kTooBig},
        {"above the limit after samples",
         {{music.data(), 30000}, {music.data(), kMax - 30000 + 1}, {music.data(), 1}},
         1,
         kTooBig},
        {"a NaN, then above the limit",
         {{with_nan.data(), 30000}, {music.data(), kMax}},
         1,
         kTooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodegenStream stream(0);
        for (size_t p = 0; p < c.pieces.size(); ++p) {
            if (static_cast<int>(p) >= c.refused_piece && c.refused_piece >= 0) {
                try {
                    stream.Feed(c.pieces[p].samples, c.pieces[p].count);
                    ADD_FAILURE() << "piece " << p << " taken";
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(error.what(), kTooBig) << "piece " << p;
                }
            } else {
                stream.Feed(c.pieces[p].samples, c.pieces[p].count);
            }
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                stream.Finish();
                EXPECT_EQ(c.at_finish, "");
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), c.at_finish);
            }
        }
    }
}

// Exactly kMaxSamples samples are taken (fed in pieces of a repeated 10 s of music) and
// give codes up to the end. (One more is refused: the table above.)
TEST(CodegenStream, TakesExactlyTheLimit) {
    const size_t kMax = Codegen::kMaxSamples;
    const std::vector<float> period = test_signals::Music(110250, 11u);
    CodegenStream stream(0);
    for (size_t done = 0; done < kMax;) {
        const size_t piece = std::min(period.size(), kMax - done);
        stream.Feed(period.data(), piece);
        done += piece;
    }
    stream.Feed(period.data(), 0);
    EXPECT_EQ(stream.SampleCount(), kMax);
    stream.Finish();
    const std::string text = CodeText(stream.CodeString());
    ASSERT_EQ(text.size(), 10u * stream.CodeCount());
    unsigned long latest = 0;
    for (int i = 0; i < stream.CodeCount(); ++i) {
        latest = std::max(latest, std::stoul(text.substr(5 * i, 5), nullptr, 16));
    }
    // Onsets up to the last period (one time unit is 23 ms): all of it was analysed.
    EXPECT_GE(latest, (kMax / 11025.0 - 10.0) * 1000.0 / 23.0);
}

// The 16-bit Feed counts against the limit alike, before it converts anything.
TEST(CodegenStream, SixteenBitSamplesAboveTheLimitAreRefused) {
    const std::vector<int16_t> pcm(100, 1000);
    CodegenStream stream(0);
    stream.Feed(pcm.data(), 100);
    try {
        stream.Feed(pcm.data(), Codegen::kMaxSamples - 99);
        ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File was too big\n");
    }
    EXPECT_THROW(stream.Finish(), std::runtime_error);
}

TEST(CodegenStream, FinishEndsTheStream) {
    const std::vector<float> music = test_signals::Music(50000, 41u);
    CodegenStream stream(2);
    EXPECT_EQ(stream.CodeString(), "");
    EXPECT_EQ(stream.CodeCount(), 0);
    stream.Feed(music.data(), music.size());
    stream.Finish();
    const Result first{stream.CodeCount(), stream.CodeString()};
    EXPECT_EQ(first, Whole(music.data(), music.size(), 2));
    stream.Finish();
    EXPECT_EQ((Result{stream.CodeCount(), stream.CodeString()}), first);
    EXPECT_THROW(stream.Feed(music.data(), 1), std::logic_error);
}

}  // namespace
