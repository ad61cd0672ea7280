// The optimised pipeline gives the same code string and code count as the plain one, on
// varied signals and lengths and with every instruction set this processor can run; and
// the optimised code text gives the same code string for any codes, including times that
// need more than 5 hexadecimal digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "codegen/codegen.h"
#include "equivalence_support.h"
#include "input/audio_buffer_input.h"
#include "reference/plain_codegen.h"

namespace {

class CodegenEquivalence : public ::testing::TestWithParam<simd::Isa> {};

TEST_P(CodegenEquivalence, SameCodeStringsOnVariedSignals) {
    equivalence::ScopedIsa isa(GetParam());
    const std::vector<unsigned int> lengths = {
        1, 127, 135, 10001, 11025 * 3, 11025 * 20 + 7, 11025 * 61};
    const std::vector<equivalence::Signal> signals = equivalence::Signals(11025 * 61);
    size_t nonempty = 0;
    for (const equivalence::Signal& signal : signals) {
        for (unsigned int n : lengths) {
            for (int offset : {0, 42}) {
                reference::Codegen plain(signal.samples.data(), n, offset);
                Codegen fast(signal.samples.data(), n, offset);
                EXPECT_EQ(fast.CodeCount(), plain.CodeCount()) << signal.name << ", " << n;
                EXPECT_EQ(fast.CodeString(), plain.CodeString()) << signal.name << ", " << n;
                if (!plain.CodeString().empty()) ++nonempty;
            }
        }
    }
    // The comparison means something only if many of the signals give codes.
    EXPECT_GT(nonempty, 20u);
}

INSTANTIATE_TEST_SUITE_P(Isas, CodegenEquivalence,
                         ::testing::ValuesIn(equivalence::SupportedIsas()),
                         [](const ::testing::TestParamInfo<simd::Isa>& info) {
                             return equivalence::IsaName(info.param);
                         });

TEST(CodeStringEquivalence, SameCodeStringForAnyCodes) {
    test_signals::Lcg lcg(99u);
    const std::vector<uint32_t> times = {0,         1,          0xf,        0x10,       0xffff,
                                         0xfffff,   0x100000,   0x123456,   0xffffff,   0x1000000,
                                         0xabcdef0, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    for (size_t count : {0u, 1u, 2u, 3u, 4u, 17u, 1000u, 50000u}) {
        std::vector<FPCode> codes(count);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t r = lcg.Next();
            // Mostly realistic times, with every special width mixed in.
            const uint32_t time = (i % 7 == 3) ? times[r % times.size()] : (r >> 12) % 200000;
            codes[i] = FPCode(time, lcg.Next() & 0xFFFFF);
        }
        EXPECT_EQ(Codegen::createCodeString(codes), reference::CreateCodeString(codes))
            << count << " codes";
    }
}

// The vectorised PCM conversion gives v / 32768 for every 16-bit value, at every
// position of a group of 8 and in the scalar tail of a block.
TEST(PcmConversionEquivalence, EveryValueAtEveryPosition) {
    for (size_t extra : {0u, 1u, 3u, 7u, 8u, 9u, 15u}) {
        std::vector<int16_t> pcm;
        for (size_t i = 0; i < extra; ++i) pcm.push_back(static_cast<int16_t>(-32768 + 7 * i));
        for (int v = -32768; v <= 32767; ++v) pcm.push_back(static_cast<int16_t>(v));
        FILE* stream = fmemopen(pcm.data(), pcm.size() * sizeof(int16_t), "r");
        ASSERT_NE(stream, nullptr);
        AudioBufferInput input;
        EXPECT_TRUE(input.ProcessFilePointer(stream));
        std::fclose(stream);
        ASSERT_EQ(input.SampleCount(), pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            const float expected = static_cast<float>(pcm[i]) / 32768.0f;
            if (equivalence::Bits(input.Samples()[i]) != equivalence::Bits(expected)) {
                ADD_FAILURE() << "value " << pcm[i] << " at " << i;
                break;
            }
        }
    }
}

}  // namespace
