// Plain onset detection, one band and one frame at a time.
#include "reference/plain_fingerprint.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "fingerprint/fingerprint.h"

namespace reference {

namespace {

constexpr unsigned int kBands = 8;
constexpr int kWindowLength = 8;
constexpr int kEnergyFramesPerFrame = 4;
// Each tap weights the difference of two envelope values placed symmetrically about frame i - 3: i
// and i - 6, i - 1 and i - 5, i - 2 and i - 4. A constant envelope therefore filters to zero.
constexpr double kFilterTaps[3] = {0.1883, 0.423, 0.3392};
constexpr int kFirstFilteredFrame = 6;
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;
constexpr int kMergeDistance = 128;
constexpr double kMinTau = 1.0;

constexpr int kTargetSpacing = 345;

}  // namespace

Fingerprint::Fingerprint(const matrix_f& energy, int offset)
    : energy_matrix(energy), offset_seconds(offset) {}

// Fills one row of onset frames per band and returns the total over the bands. onset_counts
// receives a new[] array of 8 counts that the caller must delete[], also when there are no frames.
int Fingerprint::adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts) {
    const matrix_f energy = energy_matrix;  // the detector works on its own copy
    const unsigned int cols = static_cast<unsigned int>(energy.size2());
    // Windows of 8 columns advance by 4, so the last one must end inside the matrix: 20 columns
    // give 4 frames, the last reading columns 12 to 19. Fewer than 8 columns give none.
    const int nfr = static_cast<int>(std::floor(static_cast<float>(cols) / 4)) - 1;

    std::unique_ptr<unsigned int[]> counts(new unsigned int[kBands]());
    if (nfr <= 0) {
        onsets.resize(kBands, 0, false);
        onset_counts = counts.release();
        return 0;
    }

    float window[kWindowLength];
    for (int k = 0; k < kWindowLength; ++k) {
        // The constant is 2*pi/7, which makes this a symmetric Hann window whose two end weights
        // are zero.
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

    // A band gains at most one onset per frame, so nfr columns are enough.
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
            // A leaky sum: 98 percent of the previous value is carried over, so a rise in the
            // envelope fades over many frames.
            filtered[b] = x + leaked;

            const bool is_above = filtered[b] > threshold[b];
            if (is_above) {
                // The threshold jumps above the current value, so the band stays above only while
                // it grows by more than a tenth per frame: a value of 2.0 sets the next bar at
                // 2.2.
                threshold[b] = filtered[b] * kOvershoot;
            } else {
                // With tau at 1 the threshold falls to about 0.37 of itself in one frame, with tau
                // at 10 to about 0.90.
                threshold[b] = threshold[b] * std::exp(-1.0 / tau[b]);
                // An onset is recorded on the first frame that is no longer above, not on the
                // frame where the rise began.
                if (above[b]) {
                    // An onset less than 128 frames after the previous one replaces it. After one
                    // at 100, a new one at 200 overwrites it, while one at 228 is kept beside it.
                    // A chain of close onsets shrinks to its last.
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
            // While onsets are recent tau grows by one per frame and the threshold decays more
            // slowly; after more than target_spacing frames without one it shrinks, so weaker
            // rises can get through. The floor of 1 keeps the division in the decay away from
            // zero.
            if (since_onset[b] > target_spacing) {
                tau[b] = tau[b] - 1.0;
                if (tau[b] < kMinTau) tau[b] = kMinTau;
            } else {
                tau[b] = tau[b] + 1.0;
            }
            // Updated last, because the onset test above needs the state of the previous frame.
            above[b] = is_above ? 1 : 0;
        }
    }

    onset_counts = counts.release();
    return total;
}

void Fingerprint::Compute() {
    matrix_u onsets;
    unsigned int* onset_counts = nullptr;
    adaptiveOnsets(kTargetSpacing, onsets, onset_counts);
    // Takes ownership at once, so the array is freed even if the hashing throws, yet stays alive
    // while ComputeCodes reads it.
    std::unique_ptr<unsigned int[]> counts_owner(onset_counts);

    // The hashing stage has no optimised form: its own code is the plain one.
    ::Fingerprint hashing(nullptr, offset_seconds);
    hashing.ComputeCodes(onsets, onset_counts);
    codes = hashing.Codes();
}

}  // namespace reference
