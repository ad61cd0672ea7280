// Onset detection: an 8-tap smoothed, 4x downsampled envelope of every band's energy,
// a 7-tap antisymmetric derivative with a leaky integrator, and a per-band threshold
// whose decay adapts so that each band yields about one onset per target spacing.
#include <cmath>
#include <memory>
#include <vector>

#include "fingerprint/fingerprint.h"

namespace {

constexpr unsigned int kBands = 8;
constexpr int kWindowLength = 8;
constexpr int kEnergyFramesPerFrame = 4;

// Taps of the derivative: c[t] weighs env[i - t] - env[i - 6 + t].
constexpr double kFilterTaps[3] = {0.1883, 0.423, 0.3392};
// Frames 0 to 5 lack the 6 earlier frames the derivative needs; their output is 0.
constexpr int kFirstFilteredFrame = 6;
constexpr double kLeak = 0.98;
constexpr double kOvershoot = 1.1;
// Onsets of a band closer than this collapse into the later one.
constexpr int kMergeDistance = 128;
constexpr double kMinTau = 1.0;

}  // namespace

float Fingerprint::EnvelopeWindow(int k) {
    // A raised cosine of period 7 sampled at 0..7 (0.8975979010256552 is 2 pi / 7),
    // computed in double and stored as float.
    return static_cast<float>(0.5 - 0.5 * std::cos(k * 0.8975979010256552));
}

int Fingerprint::adaptiveOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts) {
    return DetectOnsets(target_spacing, onsets, onset_counts, nullptr);
}

int Fingerprint::DetectOnsets(int target_spacing, matrix_u& onsets, unsigned int*& onset_counts,
                              std::vector<double>* tau_trace) const {
    const matrix_f energy = subband_analysis->EnergyMatrix();
    const unsigned int cols = static_cast<unsigned int>(energy.size2());

    // One envelope frame per 4 energy frames, each reading 8 of them; the quotient is
    // formed in float, which equals integer division for any realistic length.
    const int nfr = static_cast<int>(std::floor(static_cast<float>(cols) / 4)) - 1;

    // Owned here until handed to the caller, so that a failed allocation below
    // releases it.
    std::unique_ptr<unsigned int[]> counts(new unsigned int[kBands]());
    if (tau_trace) tau_trace->clear();

    if (nfr <= 0) {
        onsets.resize(kBands, 0, false);
        onset_counts = counts.release();
        return 0;
    }

    float window[kWindowLength];
    for (int k = 0; k < kWindowLength; ++k) window[k] = EnvelopeWindow(k);

    // env[j * 8 + b]: envelope frame j of band b.
    std::vector<float> env(static_cast<size_t>(nfr) * kBands);
    const float* e = &energy.data()[0];
    for (int j = 0; j < nfr; ++j) {
        for (unsigned int b = 0; b < kBands; ++b) {
            const float* row =
                e + static_cast<size_t>(b) * cols + static_cast<size_t>(j) * kEnergyFramesPerFrame;
            float sum = 0.0f;
            for (int k = 0; k < kWindowLength; ++k) {
                const float product = row[k] * window[k];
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
    if (tau_trace) tau_trace->reserve(static_cast<size_t>(nfr) * kBands);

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

            // Written so that a NaN on either side counts as not above.
            const bool is_above = filtered[b] > threshold[b];
            if (is_above) {
                threshold[b] = filtered[b] * kOvershoot;
            } else {
                threshold[b] = threshold[b] * std::exp(-1.0 / tau[b]);
                if (above[b]) {
                    // The onset is the first frame after a run of frames above the
                    // threshold. A previous onset less than kMergeDistance frames before
                    // it is withdrawn; the comparison is signed so that it also holds
                    // for frames below kMergeDistance.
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

            // The threshold decays ever more slowly while the band keeps its spacing,
            // and ever faster once its last onset is older than the target.
            ++since_onset[b];
            if (since_onset[b] > target_spacing) {
                tau[b] = tau[b] - 1.0;
                if (tau[b] < kMinTau) tau[b] = kMinTau;
            } else {
                tau[b] = tau[b] + 1.0;
            }
            above[b] = is_above ? 1 : 0;
            if (tau_trace) tau_trace->push_back(tau[b]);
        }
    }

    onset_counts = counts.release();
    return total;
}
