// Tempo-tolerant keys: what an onset and three later onsets of its band look like
// whatever the tempo. The key holds the band (3 bits), the logarithms of the ratios of
// the second to the first and of the third to the second interval (6 bits each, steps
// of 0.1), and the logarithm of the first interval (6 bits, steps of 0.1). The three
// onsets are taken from the next four, four ways, so that one onset found in only one of
// two recordings spoils only some keys. The ratios do not change with the time scale;
// the first interval does, so a query probes the bins of every scale searched.
#ifndef QUORVEL_MATCH_TEMPO_KEYS_H
#define QUORVEL_MATCH_TEMPO_KEYS_H

#include <cstdint>
#include <vector>

#include "match/timed_onsets.h"

namespace match {

// Keys are below this.
constexpr uint32_t kRatioKeys = 1u << 21;
// Keys per reference onset: one per choice of three of its band's next four onsets.
constexpr int kRatioKeysPerOnset = 4;
// In place of a key whose onsets do not exist (too near the end of the band).
constexpr uint32_t kNoRatioKey = UINT32_MAX;

// The keys of every onset of a reference, kRatioKeysPerOnset per onset in the order of
// its times (kNoRatioKey where its band has too few onsets after it).
std::vector<uint32_t> ReferenceRatioKeys(const BandTimes& ref);

// For every onset of a query, every key it can have in a reference scaled by
// 1 +- deviation, ascending and each once.
std::vector<std::vector<uint32_t>> QueryRatioKeys(const std::vector<QueryOnset>& query,
                                                  double deviation);

}  // namespace match

#endif
