// Onset times from the hashes: the two onsets that end each band, and where in its time
// unit each onset lies, against onset frames hashed by the code hashing stage itself.
#include "match/onset_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "fingerprint/fingerprint.h"

namespace {

using match::CodeSet;

// Codes of these onset frames (one row per band) made by the code hashing stage, the
// quantized time of every onset, and its exact time in units before rounding down.
struct HashedBands {
    CodeSet codes;
    std::vector<std::vector<uint32_t>> times;
    std::vector<std::vector<double>> exact;
};

HashedBands Hash(const std::vector<std::vector<unsigned int>>& frames, int offset) {
    size_t widest = 1;
    for (const auto& band : frames) widest = std::max(widest, band.size());
    matrix_u onsets(8, widest);
    std::vector<unsigned int> counts(8);
    HashedBands result;
    Fingerprint fingerprint(nullptr, offset);
    for (int b = 0; b < 8; ++b) {
        counts[b] = static_cast<unsigned int>(frames[b].size());
        result.times.emplace_back();
        result.exact.emplace_back();
        for (size_t e = 0; e < frames[b].size(); ++e) {
            onsets(b, e) = frames[b][e];
            result.times[b].push_back(fingerprint.quantized_time_for_frame_absolute(frames[b][e]));
            // Milliseconds in steps of 256/11025 ms, as the stage counts them, over 23.
            const double steps =
                std::rint((offset + frames[b][e] / 344.53125) * 1000.0 / 0.02321995422244072);
            result.exact[b].push_back(steps * 0.023219954648526078 / 23.0);
        }
    }
    fingerprint.ComputeCodes(onsets, counts.data());
    result.codes = match::GroupCodes(fingerprint.Codes());
    return result;
}

// Random bands of 3 to 12 onsets: mostly about one a second, some close together, some
// after long silences, at start offsets up to 11 hours.
std::vector<HashedBands> RandomBands(int trials) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> count(3, 12), offset(0, 40000);
    std::discrete_distribution<int> kind({70, 20, 10});
    std::uniform_int_distribution<unsigned int> normal(40, 700), close(9, 40), far(700, 60000);
    std::vector<HashedBands> result;
    for (int trial = 0; trial < trials; ++trial) {
        std::vector<std::vector<unsigned int>> frames(8);
        for (auto& band : frames) {
            unsigned int frame = normal(random);
            for (int e = count(random); e > 0; --e) {
                band.push_back(frame);
                const int k = kind(random);
                frame += k == 0 ? normal(random) : k == 1 ? close(random) : far(random);
            }
        }
        result.push_back(Hash(frames, offset(random)));
    }
    return result;
}

// Every recovered end is the true time or (when the hashes fit both) one unit early, and
// most are exact; a band of 3 onsets has none. The ticks place onsets within their unit
// more closely than the middle of the unit would.
TEST(OnsetTiming, RecoversBandEndsAndPlacesOnsetsWithinTheirUnit) {
    int ends = 0, exact = 0, onsets = 0;
    double squared_error = 0, middle_squared_error = 0;
    for (const HashedBands& hashed : RandomBands(400)) {
        const auto timing = match::TimeOnsets(hashed.codes);
        for (int b = 0; b < 8; ++b) {
            const auto& truth = hashed.times[b];
            const auto& recovered = timing[b].ends;
            if (truth.size() < 4) {
                EXPECT_TRUE(recovered.empty());
                continue;
            }
            ASSERT_EQ(recovered.size(), 2u) << "band " << b;
            for (int i = 0; i < 2; ++i) {
                const uint32_t true_time = truth[truth.size() - 2 + i];
                EXPECT_TRUE(recovered[i] == true_time || recovered[i] + 1 == true_time)
                    << "band " << b << " end " << i << ": " << recovered[i] << " for " << true_time;
                ++ends;
                exact += recovered[i] == true_time;
            }
            ASSERT_EQ(timing[b].ticks.size(), truth.size());
            for (size_t e = 0; e < truth.size(); ++e) {
                const double error =
                    timing[b].ticks[e] / double(match::kTicksPerUnit) - hashed.exact[b][e];
                squared_error += error * error;
                const double middle = truth[e] + 0.5 - hashed.exact[b][e];
                middle_squared_error += middle * middle;
                ++onsets;
            }
        }
    }
    const double rms = std::sqrt(squared_error / onsets);
    const double middle_rms = std::sqrt(middle_squared_error / onsets);
    std::printf("%d of %d ends exact; error %.3f units RMS over %d onsets (%.3f at the middle)\n",
                exact, ends, rms, onsets, middle_rms);
    EXPECT_GT(ends, 3000);
    EXPECT_GE(exact, ends * 2 / 3);
    EXPECT_LT(rms, 0.75 * middle_rms);
}

// A set cut out of a longer one keeps 6 hashes on its last onsets, whose pairs reach past
// the two onsets that follow the cut. Timing such a set reads nothing beyond the onsets it
// has (the sanitizer builds check the reads) and still times every onset it holds.
TEST(OnsetTiming, TimesASetCutOutOfALongerOne) {
    for (const HashedBands& hashed : RandomBands(50)) {
        CodeSet cut = hashed.codes;
        for (auto& band : cut.bands) {
            if (band.size() > 6) band.resize(band.size() - 3);
        }
        const auto timing = match::TimeOnsets(cut);
        for (int b = 0; b < 8; ++b) {
            EXPECT_EQ(timing[b].ticks.size(), cut.bands[b].size() + timing[b].ends.size());
        }
    }
}

}  // namespace
