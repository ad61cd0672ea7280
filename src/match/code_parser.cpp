/*
 * Turns a code string into onsets grouped by band, and a grouped set back into a flat list of
 * codes. The string is inflated and parsed, then onsets collect in a pending list until one
 * carries a band's filler hashes, and that list becomes the band. Only these endings tell the
 * bands apart, so codes that break the pattern throw CodeStringError and no partial set is
 * returned.
 */
#include "match/code_parser.h"

#include <utility>

namespace match {

const std::array<uint32_t, kBands> kFillerHash = {0xb2e4c, 0x104bb, 0xdd8bf, 0xfa86f,
                                                  0xacc02, 0xb85fe, 0x64b36, 0xc5928};

int CodeSet::OnsetCount() const {
    int count = 0;
    for (const auto& band : bands) count += static_cast<int>(band.size());
    return count;
}

CodeSet GroupCodes(const std::vector<FPCode>& codes) {
    if (codes.size() % kCodesPerOnset != 0) {
        throw CodeStringError("count mismatch: " + std::to_string(codes.size()) +
                              " codes are not a whole number of onsets");
    }
    CodeSet set;
    set.code_count = static_cast<int>(codes.size());
    std::vector<Onset> pending;
    int last_band = -1;
    for (size_t first = 0; first < codes.size(); first += kCodesPerOnset) {
        Onset onset;
        onset.time = codes[first].quantized_time;
        for (int k = 0; k < kCodesPerOnset; ++k) {
            if (codes[first + k].quantized_time != onset.time) {
                throw CodeStringError("count mismatch: the codes of onset " +
                                      std::to_string(first / kCodesPerOnset) +
                                      " have different times");
            }
            onset.hashes[k] = codes[first + k].hash_code;
        }
        onset.hash_count = kCodesPerOnset;
        // Code 0 is left out of the test because a band's last onset keeps a hash of its own
        // there. Without a match band stays -1 and the onset waits in pending.
        int band = -1;
        for (int b = 0; b < kBands && band < 0; ++b) {
            bool filled = true;
            for (int k = 1; k < kCodesPerOnset; ++k)
                filled = filled && onset.hashes[k] == kFillerHash[b];
            if (filled) band = b;
        }
        pending.push_back(onset);
        if (band < 0) continue;
        // Bands may be absent but must rise: 0, 2, 5 passes, while 2 followed by 2 or 1 throws, so
        // no band is overwritten.
        if (band <= last_band) {
            throw CodeStringError("bad structure: band " + std::to_string(band) +
                                  " ends after band " + std::to_string(last_band));
        }
        // Which onsets end the band is known only now, so their counts of 6 are cut back here:
        // three onsets end up with 6, 3 and 1, a lone one with 1.
        pending.back().hash_count = 1;
        if (pending.size() >= 2) {
            Onset& before = pending[pending.size() - 2];
            for (int k = 3; k < kCodesPerOnset; ++k) {
                if (before.hashes[k] != kFillerHash[band]) {
                    throw CodeStringError("bad structure: the next to last onset of band " +
                                          std::to_string(band) + " lacks its filler codes");
                }
            }
            before.hash_count = 3;
        }
        for (size_t i = 1; i < pending.size(); ++i) {
            if (pending[i].time <= pending[i - 1].time) {
                throw CodeStringError("bad structure: the onset times of band " +
                                      std::to_string(band) + " do not increase");
            }
        }
        set.bands[band] = std::move(pending);
        pending.clear();
        last_band = band;
    }
    if (!pending.empty()) {
        throw CodeStringError("bad structure: the last " + std::to_string(pending.size()) +
                              " onsets belong to no band (no filler codes end them)");
    }
    return set;
}

std::vector<FPCode> CodesOf(const CodeSet& codes) {
    std::vector<FPCode> out;
    for (const auto& band : codes.bands) {
        for (const Onset& onset : band) {
            // All six hashes are written whatever hash_count says, so the filler codes that mark
            // the band ends are kept.
            for (int k = 0; k < kCodesPerOnset; ++k) out.emplace_back(onset.time, onset.hashes[k]);
        }
    }
    return out;
}

CodeSet ParseCodeString(const std::string& code_string) {
    if (code_string.empty()) return CodeSet();
    return GroupCodes(ParseCodeText(InflateCodeString(code_string)));
}

}  // namespace match
