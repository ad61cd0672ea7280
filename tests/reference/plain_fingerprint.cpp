// Plain onset detection and code hashing, one band and one frame at a time.
#include "reference/plain_fingerprint.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "fingerprint/murmur_hash2.h"

namespace reference {

namespace {

constexpr unsigned int kBands = 8;
constexpr int kWindowLength = 8;
constexpr int kEnergyFramesPerFrame = 4;
constexpr double kFilterTaps[3] = {0.1883, 0.423, 0.3392};
constexpr int kFirstFilteredFrame = 6;
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;
constexpr int kMergeDistance = 128;
constexpr double kMinTau = 1.0;

constexpr int kTargetSpacing = 345;
constexpr double kFramesPerSecond = 344.53125;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kQuantStep1 = 0.02321995422244072;
constexpr double kQuantStep2 = 0.023219954648526078;
constexpr double kQuantDivisor = 23.0;
constexpr int kCodesPerOnset = 6;
constexpr int kHashLength = 5;
constexpr unsigned int kHashSeed = 0x9ea5fa36;
constexpr unsigned int kHashMask = 0xFFFFF;

int32_t ToInt32(double whole) {
    if (whole >= -2147483648.0 && whole <= 2147483647.0) return static_cast<int32_t>(whole);
    return INT32_MIN;
}

}  // namespace

Fingerprint::Fingerprint(const matrix_f& energy, int offset)
    : energy_matrix(energy), offset_seconds(offset) {}

int Fingerprint::adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts) {
    const matrix_f energy = energy_matrix;  // the detector works on its own copy
    const unsigned int cols = static_cast<unsigned int>(energy.size2());
    const int nfr = static_cast<int>(std::floor(static_cast<float>(cols) / 4)) - 1;

    std::unique_ptr<unsigned int[]> counts(new unsigned int[kBands]());
    if (nfr <= 0) {
        onsets.resize(kBands, 0, false);
        onset_counts = counts.release();
        return 0;
    }

    float window[kWindowLength];
    for (int k = 0; k < kWindowLength; ++k) {
        window[k] = static_cast<float>(0.5 - 0.5 * std::cos(k * 0.8975979010256552));
    }

    std::vector<float> env(static_cast<size_t>(nfr) * kBands);
    for (int j = 0; j < nfr; ++j) {
        for (unsigned int b = 0; b < kBands; ++b) {
            float sum = 0.0f;
            for (int k = 0; k < kWindowLength; ++k) {
                const float product = energy(b, kEnergyFramesPerFrame * j + k) * window[k];
                sum = sum + product;
            }
            env[static_cast<size_t>(j) * kBands + b] = sqrtf(sum);
        }
    }

    onsets.resize(kBands, static_cast<size_t>(nfr), false);

    double filtered[kBands];
    double threshold[kBands];
    double tau[kBands];
    int above[kBands];
    int since_onset[kBands];
    for (unsigned int b = 0; b < kBands; ++b) {
        filtered[b] = 0.0;
        threshold[b] = static_cast<double>(env[b]);
        tau[b] = 1.0;
        above[b] = 0;
        since_onset[b] = 0;
    }

    int total = 0;
    for (int i = 0; i < nfr; ++i) {
        for (unsigned int b = 0; b < kBands; ++b) {
            double x = 0.0;
            if (i >= kFirstFilteredFrame) {
                for (int t = 0; t < 3; ++t) {
                    const float d = env[static_cast<size_t>(i - t) * kBands + b] -
                                    env[static_cast<size_t>(i - 6 + t) * kBands + b];
                    const double term = static_cast<double>(d) * kFilterTaps[t];
                    x = x + term;
                }
            }
            const double leaked = filtered[b] * kLeak;
            filtered[b] = x + leaked;

            const bool is_above = filtered[b] > threshold[b];
            if (is_above) {
                threshold[b] = filtered[b] * kOvershoot;
            } else {
                threshold[b] = threshold[b] * std::exp(-1.0 / tau[b]);
                if (above[b]) {
                    if (counts[b] > 0 &&
                        static_cast<int>(onsets(b, counts[b] - 1)) > i - kMergeDistance) {
                        --counts[b];
                        --total;
                    }
                    onsets(b, counts[b]) = static_cast<unsigned int>(i);
                    ++counts[b];
                    ++total;
                    since_onset[b] = 0;
                }
            }

            ++since_onset[b];
            if (since_onset[b] > target_spacing) {
                tau[b] = tau[b] - 1.0;
                if (tau[b] < kMinTau) tau[b] = kMinTau;
            } else {
                tau[b] = tau[b] + 1.0;
            }
            above[b] = is_above ? 1 : 0;
        }
    }

    onset_counts = counts.release();
    return total;
}

unsigned int Fingerprint::quantized_time_for_frame_delta(unsigned int frame_delta) {
    double t = static_cast<double>(frame_delta) / kFramesPerSecond;
    t = t * kMillisecondsPerSecond;
    const double u = t / kQuantStep1;
    const int32_t n = ToInt32(std::floor(u));
    double v = static_cast<double>(n) * kQuantStep2;
    v = v / kQuantDivisor;
    return static_cast<unsigned int>(static_cast<int64_t>(v));
}

unsigned int Fingerprint::quantized_time_for_frame_absolute(unsigned int frame) {
    double t = static_cast<double>(frame) / kFramesPerSecond;
    t = static_cast<double>(offset_seconds) + t;
    t = t * kMillisecondsPerSecond;
    const double u = t / kQuantStep1;
    const int32_t n = ToInt32(std::rint(u));
    double v = static_cast<double>(n) * kQuantStep2;
    v = v / kQuantDivisor;
    if (v < 0.0) return 0;
    return static_cast<unsigned int>(v);
}

void Fingerprint::Compute() {
    matrix_u onsets;
    unsigned int* onset_counts = nullptr;
    const int total = adaptiveOnsets(kTargetSpacing, onsets, onset_counts);
    std::unique_ptr<unsigned int[]> counts_owner(onset_counts);

    codes.assign(kCodesPerOnset * static_cast<size_t>(total), FPCode());
    size_t written = 0;
    for (unsigned int b = 0; b < kBands; ++b) {
        const size_t m = onset_counts[b];
        if (m <= 2) continue;
        for (size_t e = 0; e + 2 < m; ++e) {
            const unsigned int time = quantized_time_for_frame_absolute(onsets(b, e));
            unsigned int first[kCodesPerOnset] = {0, 0, 0, 0, 0, 0};
            unsigned int second[kCodesPerOnset] = {0, 0, 0, 0, 0, 0};
            const size_t pairs = (e + 3 == m) ? 1 : (e + 4 == m) ? 3 : 6;
            const unsigned int a0 = onsets(b, e);
            const unsigned int a1 = onsets(b, e + 1);
            const unsigned int a2 = onsets(b, e + 2);
            first[0] = a1 - a0;
            second[0] = a2 - a1;
            if (pairs >= 3) {
                const unsigned int a3 = onsets(b, e + 3);
                first[1] = a1 - a0;
                second[1] = a3 - a1;
                first[2] = a2 - a0;
                second[2] = a3 - a2;
                if (pairs == 6) {
                    const unsigned int a4 = onsets(b, e + 4);
                    first[3] = a1 - a0;
                    second[3] = a4 - a1;
                    first[4] = a2 - a0;
                    second[4] = a4 - a2;
                    first[5] = a3 - a0;
                    second[5] = a4 - a3;
                }
            }
            for (int p = 0; p < kCodesPerOnset; ++p) {
                const unsigned int q1 = quantized_time_for_frame_delta(first[p]);
                const unsigned int q2 = quantized_time_for_frame_delta(second[p]);
                const unsigned char key[kHashLength] = {
                    static_cast<unsigned char>(q1 & 0xFF),
                    static_cast<unsigned char>((q1 >> 8) & 0xFF),
                    static_cast<unsigned char>(q2 & 0xFF),
                    static_cast<unsigned char>((q2 >> 8) & 0xFF), static_cast<unsigned char>(b)};
                const unsigned int h = MurmurHash2(key, kHashLength, kHashSeed);
                codes[written] = FPCode(time, h & kHashMask);
                ++written;
            }
        }
    }
    codes.resize(written);
}

}  // namespace reference
