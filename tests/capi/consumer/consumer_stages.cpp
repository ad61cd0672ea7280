// A C++ program built against an installed copy of the library through its stage
// headers. Reads signed 16-bit samples (native byte order, mono, 11025 Hz) from a file,
// runs Codegen over them (v / 32768) and prints the code count and the code string on
// two lines. It also runs the subband filter bank on its own, which needs the matrix
// headers, and exits with status 1 if the energy matrix does not have 8 rows and one
// column per frame, or if the incremental pipeline, fed the 16-bit samples in pieces,
// does not give Codegen's codes.
//
// Usage: consumer_stages <samples.s16> <start_offset_seconds>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "analysis/subband_analysis.h"
#include "codegen/codegen.h"
#include "codegen/codegen_stream.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <samples.s16> <start_offset_seconds>\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(short));
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        short value;
        std::memcpy(&value, &bytes[i * sizeof value], sizeof value);
        samples[i] = static_cast<float>(value) / 32768.0f;
        pcm[i] = value;
    }
    try {
        Codegen codegen(samples.data(), static_cast<unsigned int>(samples.size()),
                        std::atoi(argv[2]));
        std::printf("%d\n%s\n", codegen.CodeCount(), codegen.CodeString().c_str());

        SubbandAnalysis subbands(samples.data(), static_cast<unsigned int>(samples.size()));
        subbands.Compute();
        const matrix_f& energy = subbands.EnergyMatrixRef();
        if (energy.size1() != SubbandAnalysis::kBands || energy.size2() != subbands.FrameCount() ||
            subbands.FrameCount() == 0) {
            std::fprintf(stderr, "energy matrix of %zu x %zu for %u frames\n", energy.size1(),
                         energy.size2(), subbands.FrameCount());
            return 1;
        }

        CodegenStream stream(std::atoi(argv[2]));
        for (size_t i = 0; i < pcm.size(); i += 1000) {
            stream.Feed(pcm.data() + i, std::min<size_t>(1000, pcm.size() - i));
        }
        stream.Finish();
        if (stream.CodeString() != codegen.CodeString() ||
            stream.CodeCount() != codegen.CodeCount()) {
            std::fprintf(stderr, "the stream gives %d codes, Codegen %d\n", stream.CodeCount(),
                         codegen.CodeCount());
            return 1;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s", failure.what());
        return 1;
    }
    return 0;
}
