// Code hashing: every onset of a band, except the band's last two, is described by up
// to six pairs of intervals to its next four onsets. Each pair is quantized to units of
// about 23 ms, packed with the band into 5 bytes and hashed into a 20-bit code that
// carries the onset's quantized absolute time.
#include "fingerprint/fingerprint.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "fingerprint/murmur_hash2.h"

namespace {

constexpr unsigned int kBands = 8;
constexpr double kFramesPerSecond = 344.53125;  // 11025 / 32
constexpr double kMillisecondsPerSecond = 1000.0;
// The float nearest to 256 / 11025, widened to double, and 256 / 11025 in double.
constexpr double kQuantStep1 = 0.02321995422244072;
constexpr double kQuantStep2 = 0.023219954648526078;
constexpr double kQuantDivisor = 23.0;
constexpr int kCodesPerOnset = 6;
constexpr int kHashLength = 5;
constexpr unsigned int kHashSeed = 0x9ea5fa36;
constexpr unsigned int kHashMask = 0xFFFFF;

// Converts a double already rounded to a whole number into a signed 32-bit integer.
// Values outside the int32 range, and NaN, give INT32_MIN: that is what the x86-64
// conversion instruction returns for them, so the quantizers give the same result as a
// plain conversion there, without the undefined behaviour of converting an out-of-range
// double in C++. Only huge frame numbers reach this case.
int32_t ToInt32(double whole) {
    if (whole >= -2147483648.0 && whole <= 2147483647.0) return static_cast<int32_t>(whole);
    return INT32_MIN;
}

// Interval of frame_delta onset frames in quantized units, rounded down.
unsigned int QuantizedTimeDelta(unsigned int frame_delta) {
    double t = static_cast<double>(frame_delta) / kFramesPerSecond;
    t = t * kMillisecondsPerSecond;
    const double u = t / kQuantStep1;
    const int32_t n = ToInt32(std::floor(u));
    double v = static_cast<double>(n) * kQuantStep2;
    v = v / kQuantDivisor;
    // v is non-negative unless ToInt32 saturated. Truncating through int64 is defined
    // for every v that can occur here and, like the x86-64 conversion, wraps a negative
    // value modulo 2^32.
    return static_cast<unsigned int>(static_cast<int64_t>(v));
}

}  // namespace

unsigned int Fingerprint::PairHash(unsigned int first, unsigned int second, unsigned int band) {
    const unsigned char key[kHashLength] = {
        static_cast<unsigned char>(first & 0xFF), static_cast<unsigned char>((first >> 8) & 0xFF),
        static_cast<unsigned char>(second & 0xFF), static_cast<unsigned char>((second >> 8) & 0xFF),
        static_cast<unsigned char>(band)};
    return MurmurHash2(key, kHashLength, kHashSeed) & kHashMask;
}

Fingerprint::Fingerprint(SubbandAnalysis* p_subband_analysis, int offset)
    : subband_analysis(p_subband_analysis), offset_seconds(offset) {}

unsigned int Fingerprint::quantized_time_for_frame_delta(unsigned int frame_delta) {
    return QuantizedTimeDelta(frame_delta);
}

unsigned int Fingerprint::quantized_time_for_frame_absolute(unsigned int frame) {
    return QuantizedTimeAbsolute(frame, offset_seconds);
}

unsigned int Fingerprint::QuantizedTimeAbsolute(unsigned int frame, int offset_seconds) {
    double t = static_cast<double>(frame) / kFramesPerSecond;
    t = static_cast<double>(offset_seconds) + t;
    t = t * kMillisecondsPerSecond;
    const double u = t / kQuantStep1;
    // Rounded to a 64-bit integer: u passes 2^31 about 49865 s into a recording, and every
    // start offset an int holds keeps it far inside 2^63. Below 2^31 the result is the
    // one of a 32-bit integer.
    const int64_t n = static_cast<int64_t>(std::rint(u));
    double v = static_cast<double>(n) * kQuantStep2;
    v = v / kQuantDivisor;
    // Times before the start of the file (a negative offset) are clamped to 0, times a
    // code cannot hold to the largest it can (no start offset Codegen takes gets there).
    if (v < 0.0) return 0;
    if (v >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<unsigned int>(v);
}

void Fingerprint::Compute() {
    matrix_u onsets;
    unsigned int* onset_counts = nullptr;
    adaptiveOnsets(kTargetSpacing, onsets, onset_counts);
    // Released with delete[] whether or not the hashing completes.
    std::unique_ptr<unsigned int[]> counts_owner(onset_counts);
    ComputeCodes(onsets, onset_counts);
}

void Fingerprint::ComputeCodes(const matrix_u& onsets, const unsigned int* onset_counts) {
    // The total number of onsets bounds the code count, so the codes are sized once.
    size_t total = 0;
    for (unsigned int b = 0; b < kBands; ++b) total += onset_counts[b];
    codes.assign(kCodesPerOnset * total, FPCode());
    size_t written = 0;

    for (unsigned int b = 0; b < kBands; ++b) {
        const size_t m = onset_counts[b];
        if (m <= 2) continue;
        const unsigned int* t = &onsets.data()[0] + static_cast<size_t>(b) * onsets.size2();
        for (size_t e = 0; e + 2 < m; ++e) {
            OnsetCodes(t + e, m - e, b, quantized_time_for_frame_absolute(t[e]), &codes[written]);
            written += kCodesPerOnset;
        }
    }
    codes.resize(written);
}

void Fingerprint::OnsetCodes(const unsigned int* t, size_t available, unsigned int band,
                             unsigned int time, FPCode* out) {
    // Intervals from the onset to its next onsets; a pair that cannot be formed near the
    // end of the band stays (0, 0) and is hashed all the same.
    for (const auto& pair : kIntervalPairs) {
        unsigned int first = 0, second = 0;
        if (static_cast<size_t>(pair[1][1]) < available) {
            first = t[pair[0][1]] - t[pair[0][0]];
            second = t[pair[1][1]] - t[pair[1][0]];
        }
        const unsigned int h =
            PairHash(QuantizedTimeDelta(first), QuantizedTimeDelta(second), band);
        *out++ = FPCode(time, h);
    }
}
