// Tests of quorvel-bands, the tool behind scripts/plot-fingerprint.sh: run as a program on
// raw PCM (from standard input, or from a fake decoder), its energy dump must be the energy
// matrix of the whitened signal and its onsets must be the ones the codes are made from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "codegen/codegen.h"
#include "fake_decoder.h"
#include "input/audio_buffer_input.h"
#include "program_run.h"
#include "test_signals.h"

namespace {

struct Onset {
    unsigned int band, frame;
    double seconds;
};

class BandsTool : public ::testing::Test {
  protected:
    BandsTool() {
        // Six seconds of music-like signal as 16-bit PCM, and the samples the tool reads.
        std::vector<int16_t> values;
        for (float x : test_signals::Music(6 * 11025 + 333, 77)) {
            values.push_back(static_cast<int16_t>(std::lround(x * 32767.0f)));
            samples_.push_back(static_cast<float>(values.back()) / 32768.0f);
        }
        pcm_ = PcmBytes(values);
        decoder_.WriteFile("pcm", pcm_);
    }

    ProgramResult Bands(const std::vector<std::string>& audio_and_times,
                        const std::string& input = "") {
        std::vector<std::string> args = audio_and_times;
        args.push_back(files_.Path("energy.bin"));
        args.push_back(files_.Path("onsets.txt"));
        ProgramOptions options;
        options.path_prefix = decoder_.Directory();
        return RunProgram(QUORVEL_BANDS_EXE, args, input, files_.Directory(), options);
    }

    std::vector<Onset> Onsets() const {
        std::vector<Onset> onsets;
        std::istringstream in(ReadWholeFile(files_.Path("onsets.txt")));
        for (Onset onset; in >> onset.band >> onset.frame >> onset.seconds;)
            onsets.push_back(onset);
        EXPECT_TRUE(in.eof()) << "unreadable onset line";
        return onsets;
    }

    // Checks everything the tool wrote for the samples with the given start offset.
    void ExpectOutputs(const ProgramResult& run, int start_offset) {
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");

        // The energy dump is the filter bank's matrix over the whitened signal, bit for bit.
        Whitening whitening(samples_.data(), static_cast<unsigned int>(samples_.size()));
        whitening.Compute();
        AudioBufferInput whitened;
        whitened.SetBuffer(whitening.WhitenedSamples(), whitening.SampleCount());
        SubbandAnalysis subband(&whitened);
        subband.Compute();
        const matrix_f& energy = subband.EnergyMatrixRef();
        const std::string dump = ReadWholeFile(files_.Path("energy.bin"));
        const uint32_t rows = 8, columns = subband.FrameCount();
        ASSERT_GT(columns, 1000u);
        ASSERT_EQ(dump.size(), 8 + 4 * static_cast<size_t>(rows) * columns);
        EXPECT_EQ(std::memcmp(dump.data(), &rows, 4), 0);
        EXPECT_EQ(std::memcmp(dump.data() + 4, &columns, 4), 0);
        EXPECT_EQ(std::memcmp(dump.data() + 8, &energy.data()[0], dump.size() - 8), 0);

        // The onsets: increasing within each band, at their times, and exactly the ones the
        // codes of quorvel-codegen come from: 6 codes for every onset of a band but its
        // last two.
        const std::vector<Onset> onsets = Onsets();
        unsigned int per_band[8] = {};
        for (size_t i = 0; i < onsets.size(); ++i) {
            const Onset& o = onsets[i];
            ASSERT_LT(o.band, 8u);
            if (i > 0) {
                const Onset& p = onsets[i - 1];
                EXPECT_TRUE(o.band > p.band || (o.band == p.band && o.frame > p.frame)) << i;
            }
            EXPECT_NEAR(o.seconds, start_offset + o.frame * 32.0 / 11025.0, 5e-7) << i;
            ++per_band[o.band];
        }
        int codes = 0;
        for (unsigned int count : per_band)
            codes += count > 2 ? 6 * static_cast<int>(count - 2) : 0;
        const Codegen codegen(samples_.data(), static_cast<unsigned int>(samples_.size()),
                              start_offset);
        EXPECT_GT(codegen.CodeCount(), 0);
        EXPECT_EQ(codes, codegen.CodeCount());
        EXPECT_EQ(run.out, std::to_string(samples_.size()) + " " + std::to_string(columns) + " " +
                               std::to_string(onsets.size()) + " " +
                               std::to_string(codegen.CodeCount()) + "\n");
    }

    TempDirectory files_;
    FakeDecoder decoder_{FakeDecoder::RecordArguments() + "\n" + FakeDecoder::PrintFile()};
    std::vector<float> samples_;
    std::string pcm_;
};

TEST_F(BandsTool, DumpsEnergyAndOnsetsOfStandardInput) {
    ExpectOutputs(Bands({"-", "0", "0"}, pcm_), 0);
    ExpectOutputs(Bands({"-", "7", "0"}, pcm_), 7);  // the offset shifts the times only
    EXPECT_TRUE(decoder_.Arguments().empty()) << "the decoder ran";
}

TEST_F(BandsTool, DecodesAFileWithTheDecoderProgram) {
    files_.WriteFile("song.mp3", "not read by the fake decoder");
    const std::string song = files_.Path("song.mp3");
    ExpectOutputs(Bands({song, "7", "5"}), 7);
    EXPECT_EQ(decoder_.Arguments(),
              (std::vector<std::string>{"-i", song, "-ac", "1", "-ar", "11025", "-f", "s16le", "-t",
                                        "5", "-ss", "7", "-"}));
}

TEST_F(BandsTool, NoAudioOrBadArguments) {
    const ProgramResult missing = Bands({files_.Path("none.mp3"), "0", "0"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("could not decode"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");

    const ProgramResult empty = Bands({"-", "0", "0"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");

    ProgramOptions options;
    const ProgramResult usage =
        RunProgram(QUORVEL_BANDS_EXE, {"-", "0"}, pcm_, files_.Directory(), options);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.rfind("Usage: ", 0), 0u) << usage.err;
}

}  // namespace
