// Onset timing: what the hashes tell about onset times beyond the codes' whole units.
// A hash holds two quantized intervals between onsets of a band; with the onsets' times
// known, only a few interval values fit, and the one that hashes right is found.
//  - The last two onsets of a band start no interval pair, so no code carries their
//    times; the intervals that lead to them give them back.
//  - Times and intervals are both rounded down to whole units, so an interval between
//    onsets whose times differ by d units is d units when the later onset lies as far
//    into its unit as the earlier one or further, and d - 1 otherwise. Those comparisons
//    place every onset within its unit.
#ifndef QUORVEL_MATCH_ONSET_TIMING_H
#define QUORVEL_MATCH_ONSET_TIMING_H

#include <array>
#include <cstdint>
#include <vector>

#include "match/code_parser.h"

namespace match {

// Ticks per time unit of the codes.
constexpr int kTicksPerUnit = 8;

struct BandTiming {
    // Times (units) of the two onsets that end the band, after its last onset with
    // codes. None when the band has fewer than two onsets with codes (the hash of the one
    // left would have to be searched over two unknown intervals) or when its hashes fit
    // no pair of times. A time that two neighbouring units fit equally well is given as
    // the earlier one.
    std::vector<uint32_t> ends;
    // Every onset's time in ticks: the onsets with codes, then the ends. An onset lies
    // in its unit as far as the share of the onsets it is compared with that lie less
    // far into theirs (counted as if one more lay below and one above). Ticks past
    // 2^32 (times of more than 142 days) stay at 2^32 - 1.
    std::vector<uint32_t> ticks;
};

std::array<BandTiming, kBands> TimeOnsets(const CodeSet& codes);

}  // namespace match

#endif
