// quorvel-bands: writes out what a fingerprint is made of, for looking at it. It decodes an
// audio file with the decoder program, as quorvel-codegen does, runs the pipeline's stages
// over the samples and writes the 8-band energy matrix of the whitened signal (the raw
// matrix dump of MatrixUtility::FileOutput) and the onsets found in it. It prints one line:
// the number of samples, energy frames, onsets and codes.
//
// Usage: quorvel-bands AUDIO SECONDS_START SECONDS_DURATION ENERGY_FILE ONSET_FILE
//   AUDIO "-" reads mono 11025 Hz signed 16-bit little-endian PCM from standard input
//   (SECONDS_START then only shifts the times). ONSET_FILE gets one line per onset,
//   "band onset_frame seconds", bands in order, the seconds counted from the start of
//   the file (SECONDS_START included).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "analysis/matrix_utility.h"
#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "codegen/codegen.h"
#include "fingerprint/fingerprint.h"
#include "input/audio_buffer_input.h"
#include "input/ffmpeg_stream_input.h"

namespace {

constexpr double kSampleRate = 11025.0;
// An onset frame is 4 energy frames.
constexpr double kSamplesPerOnsetFrame = 4.0 * SubbandAnalysis::kHop;

bool WriteOnsets(const char* path, const matrix_u& onsets, const unsigned int* counts,
                 int start_offset) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) return false;
    for (unsigned int band = 0; band < SubbandAnalysis::kBands; ++band) {
        for (unsigned int i = 0; i < counts[band]; ++i) {
            const unsigned int frame = onsets(band, i);
            std::fprintf(file, "%u %u %.6f\n", band, frame,
                         start_offset + frame * kSamplesPerOnsetFrame / kSampleRate);
        }
    }
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "Usage: %s AUDIO SECONDS_START SECONDS_DURATION ENERGY_FILE ONSET_FILE\n",
                     argv[0]);
        return 2;
    }
    const char* audio = argv[1];
    const int start_offset = std::atoi(argv[2]);
    const int duration = std::atoi(argv[3]);

    FfmpegStreamInput input;
    // As in the file job, what a failing decoder wrote still counts; no samples at all is
    // a file that could not be decoded.
    if (std::strcmp(audio, "-") == 0) {
        input.ProcessStandardInput();
    } else {
        input.ProcessFile(audio, start_offset, duration);
    }
    if (input.SampleCount() == 0) {
        std::fprintf(stderr, "%s: could not decode %s\n", argv[0], audio);
        return 1;
    }
    if (input.SampleCount() > Codegen::kMaxSamples) {
        std::fprintf(stderr, "%s: File was too big\n", argv[0]);
        return 1;
    }

    // The stages in the order the Codegen constructor runs them.
    Whitening whitening(input.Samples(), input.SampleCount());
    whitening.Compute();
    AudioBufferInput whitened;
    whitened.SetBuffer(whitening.WhitenedSamples(), whitening.SampleCount());
    SubbandAnalysis subband(&whitened);
    subband.Compute();
    Fingerprint fingerprint(&subband, start_offset);
    matrix_u onsets;
    unsigned int* counts = nullptr;
    const int onset_count = fingerprint.adaptiveOnsets(Fingerprint::kTargetSpacing, onsets, counts);
    std::unique_ptr<unsigned int[]> counts_owner(counts);
    fingerprint.ComputeCodes(onsets, counts);

    if (!MatrixUtility::FileOutput(subband.EnergyMatrixRef(), argv[4])) {
        std::perror(argv[4]);
        return 1;
    }
    if (!WriteOnsets(argv[5], onsets, counts, start_offset)) {
        std::perror(argv[5]);
        return 1;
    }
    std::printf("%u %u %d %zu\n", input.SampleCount(), subband.FrameCount(), onset_count,
                fingerprint.Codes().size());
    return 0;
}
