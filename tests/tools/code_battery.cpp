// code_battery: fingerprints a fixed battery of deterministic inputs and prints, one line
// each, the code count and the code string, together with digests of the input, the
// whitened signal and the energy matrix, and the values the pipeline takes from the
// maths library; for some of the inputs also the codes of the incremental pipeline fed in
// pieces (tests/stream_chunks.h), from floats and from 16-bit samples. Builds for
// different processors must print exactly the same text; scripts/test-cross.sh compares
// them, and the digests show which stage differs first.
//
// Usage: code_battery <excerpt.s16le>   (mono 16-bit little-endian PCM at 11025 Hz)

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "codegen/codegen.h"
#include "codegen/codegen_stream.h"
#include "fingerprint/fingerprint.h"
#include "input/ffmpeg_stream_input.h"
#include "stream_chunks.h"
#include "test_signals.h"

namespace {

// 64-bit FNV-1a over the bit patterns of the values, least significant byte first.
class Digest {
  public:
    void Add(uint64_t bits, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash_ ^= (bits >> (8 * i)) & 0xFF;
            hash_ *= 0x100000001b3ull;
        }
    }
    void Add(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Add(bits, 4);
    }
    void Add(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Add(bits, 8);
    }
    void Add(const float* values, size_t count) {
        for (size_t i = 0; i < count; ++i) Add(values[i]);
    }
    std::string Hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

  private:
    uint64_t hash_ = 0xcbf29ce484222325ull;
};

std::string FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(bits));
    return text;
}

// The values the stages take from the maths library: the modulation tables of the filter
// bank (cos, sin), the envelope window (cos) and the decay factors exp(-1 / tau) for every
// time constant that the longest accepted input can reach, digested in ranges of 100000.
void PrintMathsLibraryValues() {
    SubbandAnalysis tables(nullptr, 0);
    const matrix_f* modulation[2] = {&tables.CosineModulation(), &tables.SineModulation()};
    const char* names[2] = {"cos_modulation", "sin_modulation"};
    for (int m = 0; m < 2; ++m) {
        std::printf("maths %s", names[m]);
        for (size_t i = 0; i < modulation[m]->size1(); ++i) {
            for (size_t j = 0; j < modulation[m]->size2(); ++j) {
                std::printf(" %s", FloatBits((*modulation[m])(i, j)).c_str());
            }
        }
        std::printf("\n");
    }
    std::printf("maths envelope_window");
    for (int k = 0; k < 8; ++k)
        std::printf(" %s", FloatBits(Fingerprint::EnvelopeWindow(k)).c_str());
    std::printf("\n");
    const unsigned int largest_tau = Codegen::kMaxSamples / 32;
    const unsigned int range = 100000;
    for (unsigned int first = 1; first <= largest_tau; first += range) {
        Digest digest;
        const unsigned int last = std::min(first + range - 1, largest_tau);
        for (unsigned int t = first; t <= last; ++t) {
            digest.Add(std::exp(-1.0 / static_cast<double>(t)));
        }
        std::printf("maths decay_factors %u-%u %s\n", first, last, digest.Hex().c_str());
    }
}

void PrintCodes(const std::string& name, const std::vector<float>& samples,
                const std::vector<int>& offsets) {
    const unsigned int count = static_cast<unsigned int>(samples.size());
    const float* data = samples.data();

    Digest input;
    input.Add(data, count);
    Whitening whitening(data, count);
    whitening.Compute();
    Digest whitened;
    whitened.Add(whitening.WhitenedSamples(), count);
    SubbandAnalysis subband(whitening.WhitenedSamples(), count);
    subband.Compute();
    Digest energy;
    const matrix_f& matrix = subband.EnergyMatrixRef();
    if (matrix.size2() > 0) energy.Add(&matrix.data()[0], matrix.size1() * matrix.size2());
    std::printf("stages %s n=%u input=%s whitened=%s energy=%s frames=%u\n", name.c_str(), count,
                input.Hex().c_str(), whitened.Hex().c_str(), energy.Hex().c_str(),
                subband.FrameCount());

    for (int offset : offsets) {
        try {
            Codegen codegen(data, count, offset);
            std::printf("codes %s n=%u offset=%d count=%d code=%s\n", name.c_str(), count, offset,
                        codegen.CodeCount(), codegen.CodeString().c_str());
        } catch (const std::exception& error) {
            std::printf("codes %s n=%u offset=%d error=%s", name.c_str(), count, offset,
                        error.what());
        }
    }
}

// The codes of the incremental pipeline fed in the pieces of every chunking; label says
// what the samples are ("stream" for floats, "stream16" for 16-bit samples).
template <typename Sample>
void PrintStreamCodes(const char* label, const std::string& name,
                      const std::vector<Sample>& samples, int offset,
                      const std::vector<std::string>& chunkings) {
    for (const std::string& chunking : chunkings) {
        try {
            CodegenStream stream(offset);
            stream_chunks::FeedAll(stream, samples.data(), samples.size(),
                                   stream_chunks::Chunking(chunking));
            std::printf("%s %s n=%zu offset=%d chunks=%s count=%d code=%s\n", label, name.c_str(),
                        samples.size(), offset, chunking.c_str(), stream.CodeCount(),
                        stream.CodeString().c_str());
        } catch (const std::exception& error) {
            std::printf("%s %s n=%zu offset=%d chunks=%s error=%s", label, name.c_str(),
                        samples.size(), offset, chunking.c_str(), error.what());
        }
    }
}

// The 16-bit little-endian samples of a raw file.
std::vector<int16_t> ReadPcm16(const char* path) {
    std::vector<int16_t> out;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return out;
    unsigned char pair[2];
    while (std::fread(pair, 1, 2, file) == 2) {
        out.push_back(static_cast<int16_t>(static_cast<uint16_t>(pair[0] | pair[1] << 8)));
    }
    std::fclose(file);
    return out;
}

std::vector<float> Scaled(std::vector<float> samples, float factor) {
    for (float& v : samples) v = v * factor;
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <excerpt.s16le>\n", argv[0]);
        return 2;
    }
    FfmpegStreamInput excerpt;
    if (!excerpt.ProcessRawFile(argv[1]) || excerpt.SampleCount() == 0) {
        std::fprintf(stderr, "%s: cannot read the excerpt\n", argv[1]);
        return 1;
    }

    PrintMathsLibraryValues();

    const std::vector<int> one_offset = {0};
    // Offsets near 0, around where the rounded time passes 2^31 (about 49865 s in) and
    // where the code times reach 2^32, and the extremes (the latest ones refused).
    const std::vector<int> offsets = {0,       1,        37,       -2,      3600,    49860,  49866,
                                      1000000, 98778170, 98778171, -100000, INT_MIN, INT_MAX};

    // Lengths around the frame (128 samples, hop 8), envelope (4 frames) and whitening
    // block (10000) boundaries, and a few longer signals.
    const unsigned int lengths[] = {1,     126,   127,   128,   134,   135,    136,   159,
                                    160,   1000,  4223,  9999,  10000, 10001,  10040, 10041,
                                    19999, 20000, 20001, 44100, 65536, 110250, 330750};
    for (unsigned int n : lengths) {
        PrintCodes("noise", test_signals::Noise(n, 0.5f, 11u), one_offset);
        PrintCodes("music", test_signals::Music(n, 17u), n == 110250 ? offsets : one_offset);
    }
    // Pieces of one sample, of a few, around the whitening block length, and random ones.
    const std::vector<std::string> chunkings = {"1", "7", "9999", "10001", "random:1"};
    for (unsigned int n : {10001u, 110250u, 330750u}) {
        PrintStreamCodes("stream", "music", test_signals::Music(n, 17u), 0, chunkings);
    }
    PrintStreamCodes("stream", "music", test_signals::Music(110250, 17u), -2, {"random:2"});
    PrintStreamCodes("stream", "music", test_signals::Music(110250, 17u), 3600, {"random:3"});
    for (unsigned int n : {10001u, 44100u}) {
        PrintCodes("tone", test_signals::Tone(n, 1000.0), one_offset);
        PrintCodes("quiet_noise", test_signals::Noise(n, 1e-4f, 12u), one_offset);
        PrintCodes("subnormal_range", Scaled(test_signals::Noise(n, 1.0f, 14u), 3e-38f),
                   one_offset);
        PrintCodes("huge", Scaled(test_signals::Noise(n, 1.0f, 15u), 1e25f), one_offset);
        std::vector<float> clicks(n, 0.0f);
        for (unsigned int i = 37; i < n; i += 1237) clicks[i] = (i % 2) ? 0.9f : -0.7f;
        PrintCodes("clicks_in_silence", clicks, one_offset);
    }
    {
        // Long enough a silence for the prediction error to run through the subnormal
        // range down to zero, then music again.
        std::vector<float> x = test_signals::Music(30000, 5u);
        x.resize(30000 + 7300000, 0.0f);
        const std::vector<float> tail = test_signals::Music(60000, 6u);
        x.insert(x.end(), tail.begin(), tail.end());
        PrintCodes("music_long_silence_music", x, one_offset);
        PrintStreamCodes("stream", "music_long_silence_music", x, 0, {"10000", "random:4"});
    }

    std::vector<float> real(excerpt.Samples(), excerpt.Samples() + excerpt.SampleCount());
    PrintCodes("example_excerpt", real, offsets);
    PrintStreamCodes("stream", "example_excerpt", real, 0, chunkings);
    PrintStreamCodes("stream16", "example_excerpt", ReadPcm16(argv[1]), 0, {"4096", "random:5"});
    // The same music starting at several sample offsets inside the excerpt.
    for (unsigned int skip : {1u, 7u, 8u, 128u, 5000u, 10000u}) {
        PrintCodes("example_excerpt_from_" + std::to_string(skip),
                   std::vector<float>(real.begin() + skip, real.end()), one_offset);
    }
    return 0;
}
