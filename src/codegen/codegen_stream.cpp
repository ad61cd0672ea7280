// CodegenStream: whitening, filter bank, onset detection and code hashing, each run as far
// as the samples so far allow, with the kernels of the whole-buffer stages.
//
// What each stage carries from one piece of the signal to the next:
//   whitening      the smoothed autocorrelation and the 41 inputs before the next block
//                  (its history), and the samples of the block being filled. A block is
//                  whitened once the sample after it arrives: only then is it known not
//                  to be the last block, which is one sample shorter.
//   filter bank    the whitened samples from the next frame's first sample on (at most
//                  134: a frame reads 128 and counts only when 7 more follow).
//   onsets         the energy frames from the next envelope frame's first one on (4 to
//                  7), and the detector's state (OnsetDetector).
//   code hashing   per band the onsets whose codes are not yet made: the codes of an onset
//                  need the band's next 4 onsets, and the latest onset may still be
//                  replaced by a later one, so the last 5 onsets of a band wait.
#include "codegen/codegen_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "analysis/subband_analysis.h"
#include "analysis/whitening.h"
#include "codegen/code_string.h"
#include "codegen/codegen.h"
#include "fingerprint/fingerprint.h"
#include "input/pcm16.h"

namespace {

constexpr int kOrder = Whitening::kOrder;
constexpr size_t kBlockLength = Whitening::kBlockLength;
constexpr unsigned int kBands = SubbandAnalysis::kBands;
constexpr size_t kWindowLength = SubbandAnalysis::kWindowLength;
constexpr size_t kHop = SubbandAnalysis::kHop;

// Whitened samples held for the filter bank: what is left of the previous block (a
// frame is made once kWindowLength + kHop - 1 samples from its start exist, so at most
// kWindowLength + kHop - 2 remain) and one whole block.
constexpr size_t kCarriedSamples = kWindowLength + kHop - 2;
constexpr size_t kWhitenedCapacity = kCarriedSamples + kBlockLength;
// Energy frames held for the onset detector: at most 7 left over (an envelope frame is
// made once 8 energy frames from its start exist, and it advances by 4) and the frames of
// one filled whitened buffer.
constexpr size_t kCarriedEnergy = 7;
constexpr size_t kEnergyStride = kCarriedEnergy + (kWhitenedCapacity - (kWindowLength - 1)) / kHop;
// Onsets held per band: the 5 that wait for their successors, and those that one run of
// the detector can add (a run covers at most the envelope frames of kEnergyStride energy
// frames, and the onsets it keeps are kMergeDistance frames apart).
constexpr size_t kEnvelopeFramesPerRun =
    (kEnergyStride - OnsetDetector::kEnergyFramesRead) / OnsetDetector::kEnergyFramesPerFrame + 1;
constexpr size_t kWaitingOnsets = 5;
constexpr size_t kOnsetCapacity =
    kWaitingOnsets + kEnvelopeFramesPerRun / OnsetDetector::kMergeDistance + 1;

constexpr size_t kCodesPerOnset = 6;

// The largest magnitude (bits without the sign) of count floats.
uint32_t LargestMagnitude(const float* samples, size_t count) {
    uint32_t largest = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        bits &= 0x7fffffffu;
        largest = bits > largest ? bits : largest;
    }
    return largest;
}

// True if every sample is finite: a float is NaN or infinite exactly when its magnitude
// bits are at least those of infinity. Blocks of a fixed length let the compiler
// vectorise the reduction (half the instructions of testing each sample with isfinite).
bool AllFinite(const float* samples, size_t count) {
    constexpr uint32_t kInfinity = 0x7f800000u;
    constexpr size_t kPiece = 4096;
    size_t start = 0;
    for (; count - start >= kPiece; start += kPiece) {
        if (LargestMagnitude(samples + start, kPiece) >= kInfinity) return false;
    }
    return LargestMagnitude(samples + start, count - start) < kInfinity;
}

// Copies count floats to out, bit for bit, and tells whether all of them were finite: the
// test of AllFinite made in the same pass.
bool CopyFinite(const float* samples, size_t count, float* out) {
    constexpr uint32_t kInfinity = 0x7f800000u;
    uint32_t largest = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        std::memcpy(&out[i], &bits, sizeof bits);
        bits &= 0x7fffffffu;
        largest = bits > largest ? bits : largest;
    }
    return largest < kInfinity;
}

}  // namespace

struct CodegenStream::State {
    explicit State(int offset);

    // Checks that count more samples keep the signal within the limit.
    void Admit(size_t count);
    void Take(const float* samples, size_t count);
    void Take(const int16_t* samples, size_t count);
    void Finish();

    // Whitens x[0..length) onto the end of the filter bank's samples and analyses them.
    void WhitenBlock(const float* x, size_t length);
    // Energies of every frame the whitened samples hold, onsets of every envelope frame
    // the energies hold, and the codes of every onset whose successors are known.
    void Analyse();
    // The codes of the first count onsets of band b, whose successors the band holds.
    void HashOnsets(unsigned int band, size_t count);
    // Frees the memory of the codes.
    void ReleaseCodes();

    int offset;
    size_t total = 0;
    bool too_big = false;
    bool non_finite = false;
    bool finished = false;

    // Whitening: smoothed autocorrelation, history, predictor, and the block being filled.
    float autocorrelation[kOrder + 1];
    float history[kOrder + 1];
    float coefficients[kOrder + 1];
    std::vector<float> block;
    size_t block_fill = 0;

    // Filter bank: whitened samples from the next frame's first sample on.
    SubbandAnalysis::Modulation modulation;
    std::vector<float> whitened;
    size_t whitened_fill = 0;

    // Onset detection: 8 rows of energy frames from the next envelope frame's first one.
    std::vector<float> energy;
    size_t energy_fill = 0;
    OnsetDetector detector;

    // Code hashing: the onsets of each band whose codes are not made yet, and the codes.
    unsigned int onsets[kBands][kOnsetCapacity];
    unsigned int onset_counts[kBands];
    // The codes are kept per onset, its time once and then its 6 hashes, 28 bytes where
    // 6 codes take 48: the codes are the one part of the state that grows with the signal.
    std::vector<uint32_t> times[kBands];
    std::vector<uint32_t> hashes[kBands];

    std::string code_string;
    int code_count = 0;
};

CodegenStream::State::State(int offset)
    : offset(offset),
      block(kBlockLength),
      whitened(kWhitenedCapacity),
      energy(kBands * kEnergyStride),
      detector(Fingerprint::kTargetSpacing) {
    // The state Whitening starts from.
    autocorrelation[0] = Whitening::kInitialEnergy;
    for (int i = 1; i <= kOrder; ++i) autocorrelation[i] = 0.0f;
    for (int i = 0; i <= kOrder; ++i) history[i] = 0.0f;
    for (int i = 0; i <= kOrder; ++i) coefficients[i] = 0.0f;
    const SubbandAnalysis tables(nullptr, 0);
    tables.ModulationTables(modulation);
    for (unsigned int b = 0; b < kBands; ++b) onset_counts[b] = 0;
}

void CodegenStream::State::Admit(size_t count) {
    if (!too_big && count > Codegen::kMaxSamples - total) {
        too_big = true;
        // Nothing more is computed; the buffers go.
        std::vector<float>().swap(block);
        std::vector<float>().swap(whitened);
        std::vector<float>().swap(energy);
        ReleaseCodes();
    }
    if (too_big) throw std::runtime_error("File was too big\n");
}

void CodegenStream::State::Take(const float* samples, size_t count) {
    total += count;
    // After a NaN or an infinity the samples are only counted.
    if (non_finite) return;
    while (count > 0) {
        // More samples exist, so a full block is not the last one.
        if (block_fill == kBlockLength) {
            WhitenBlock(block.data(), kBlockLength);
            block_fill = 0;
        }
        // A whole block with the sample after it is whitened where it lies.
        if (block_fill == 0 && count > kBlockLength) {
            if (!AllFinite(samples, kBlockLength)) {
                non_finite = true;
                return;
            }
            WhitenBlock(samples, kBlockLength);
            samples += kBlockLength;
            count -= kBlockLength;
            continue;
        }
        const size_t taken = std::min(count, kBlockLength - block_fill);
        if (!CopyFinite(samples, taken, block.data() + block_fill)) {
            non_finite = true;
            return;
        }
        block_fill += taken;
        samples += taken;
        count -= taken;
    }
}

void CodegenStream::State::Take(const int16_t* samples, size_t count) {
    total += count;
    if (non_finite) return;
    // Converted straight into the block; every 16-bit sample is finite.
    while (count > 0) {
        if (block_fill == kBlockLength) {
            WhitenBlock(block.data(), kBlockLength);
            block_fill = 0;
        }
        const size_t taken = std::min(count, kBlockLength - block_fill);
        pcm16::ToFloats(samples, taken, block.data() + block_fill);
        block_fill += taken;
        samples += taken;
        count -= taken;
    }
}

void CodegenStream::State::WhitenBlock(const float* x, size_t length) {
    Whitening::WhitenBlock(x, static_cast<int>(length), autocorrelation, history, coefficients,
                           whitened.data() + whitened_fill);
    whitened_fill += length;
    // The next block reads the last kOrder + 1 inputs of this one. Only a whole block
    // has a next one.
    if (length == kBlockLength) {
        std::memcpy(history, x + kBlockLength - (kOrder + 1), sizeof history);
    }
    Analyse();
}

void CodegenStream::State::Analyse() {
    // Frame f of the held samples counts once kHop - 1 samples follow its window, as in
    // SubbandAnalysis over the whole signal.
    const size_t frames =
        whitened_fill < kWindowLength - 1 ? 0 : (whitened_fill - (kWindowLength - 1)) / kHop;
    if (frames > 0) {
        SubbandAnalysis::FrameEnergies(whitened.data(), frames, modulation,
                                       energy.data() + energy_fill, kEnergyStride);
        energy_fill += frames;
        const size_t used = kHop * frames;
        std::memmove(whitened.data(), whitened.data() + used,
                     (whitened_fill - used) * sizeof(float));
        whitened_fill -= used;
    }

    // One envelope frame per 4 energy frames, each reading 8 of them.
    const size_t per_frame = OnsetDetector::kEnergyFramesPerFrame;
    const size_t envelope_frames =
        energy_fill < OnsetDetector::kEnergyFramesRead ? 0 : energy_fill / per_frame - 1;
    if (envelope_frames == 0) return;
    detector.Run(energy.data(), kEnergyStride, static_cast<int>(envelope_frames), &onsets[0][0],
                 kOnsetCapacity, onset_counts, nullptr);
    const size_t used = per_frame * envelope_frames;
    for (unsigned int b = 0; b < kBands; ++b) {
        float* row = energy.data() + b * kEnergyStride;
        std::memmove(row, row + used, (energy_fill - used) * sizeof(float));
    }
    energy_fill -= used;

    // An onset followed by 5 more has its 4 successors, none of which can be replaced.
    for (unsigned int b = 0; b < kBands; ++b) {
        if (onset_counts[b] > kWaitingOnsets) HashOnsets(b, onset_counts[b] - kWaitingOnsets);
    }
}

void CodegenStream::State::HashOnsets(unsigned int band, size_t count) {
    unsigned int* row = onsets[band];
    const size_t held = onset_counts[band];
    std::vector<uint32_t>& band_times = times[band];
    std::vector<uint32_t>& band_hashes = hashes[band];
    const size_t first = band_times.size();
    band_times.resize(first + count);
    band_hashes.resize(kCodesPerOnset * (first + count));
    for (size_t e = 0; e < count; ++e) {
        const unsigned int time = Fingerprint::QuantizedTimeAbsolute(row[e], offset);
        FPCode onset_codes[kCodesPerOnset];
        Fingerprint::OnsetCodes(row + e, held - e, band, time, onset_codes);
        band_times[first + e] = time;
        uint32_t* out = band_hashes.data() + kCodesPerOnset * (first + e);
        for (size_t k = 0; k < kCodesPerOnset; ++k) out[k] = onset_codes[k].hash_code;
    }
    std::memmove(row, row + count, (held - count) * sizeof(unsigned int));
    onset_counts[band] = static_cast<unsigned int>(held - count);
}

void CodegenStream::State::ReleaseCodes() {
    for (unsigned int b = 0; b < kBands; ++b) {
        std::vector<uint32_t>().swap(times[b]);
        std::vector<uint32_t>().swap(hashes[b]);
    }
}

void CodegenStream::State::Finish() {
    if (too_big) throw std::runtime_error("File was too big\n");
    if (non_finite) throw std::runtime_error("Samples must be finite numbers\n");
    if (finished) return;
    // The last block stops one sample short of the end of the signal; the final sample
    // is never filtered and is whitened to 0.
    if (block_fill > 0) {
        const size_t length = block_fill - 1;
        Whitening::WhitenBlock(block.data(), static_cast<int>(length), autocorrelation, history,
                               coefficients, whitened.data() + whitened_fill);
        whitened_fill += length;
        whitened[whitened_fill++] = 0.0f;
        block_fill = 0;
        Analyse();
    }
    // The band's last two onsets make no codes of their own.
    size_t count = 0;
    for (unsigned int b = 0; b < kBands; ++b) {
        if (onset_counts[b] > 2) HashOnsets(b, onset_counts[b] - 2);
        count += hashes[b].size();
    }
    // The text is written from the bands in order, as from their codes joined, and the
    // codes go before it is deflated: at no time are the codes held twice.
    code_count = static_cast<int>(count);
    if (count >= 3) {
        std::string text = WriteOnsetCodeText(times, hashes, kBands);
        ReleaseCodes();
        code_string = DeflateCodeText(text);
    }
    ReleaseCodes();
    finished = true;
}

CodegenStream::CodegenStream(int start_offset) {
    if (start_offset > Codegen::kMaxStartOffset)
        throw std::runtime_error("Start offset too large\n");
    state_.reset(new State(start_offset));
}

CodegenStream::~CodegenStream() {}

void CodegenStream::Feed(const float* samples, size_t count) {
    if (state_->finished) throw std::logic_error("CodegenStream::Feed after Finish");
    state_->Admit(count);
    state_->Take(samples, count);
}

void CodegenStream::Feed(const int16_t* samples, size_t count) {
    if (state_->finished) throw std::logic_error("CodegenStream::Feed after Finish");
    state_->Admit(count);
    state_->Take(samples, count);
}

void CodegenStream::Finish() { state_->Finish(); }

std::string CodegenStream::CodeString() const { return state_->code_string; }

int CodegenStream::CodeCount() const { return state_->code_count; }

size_t CodegenStream::SampleCount() const { return state_->total; }
