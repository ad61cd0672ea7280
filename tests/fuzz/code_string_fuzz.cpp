// Fuzz target: the code string parser of the matcher over arbitrary code strings (first
// byte even) or arbitrary code texts behind a valid zlib stream (first byte odd). Every
// input is either refused with a CodeStringError or parsed into codes that give the
// input back: the code text rendered again, the code string made again, the packed form
// of the index unpacked again.
#include <cstdint>
#include <cstdio>
#include <string>

#include "codegen/codegen.h"
#include "fuzz_check.h"
#include "match/code_parser.h"
#include "match/index_store.h"
#include "match/onset_timing.h"

namespace {

std::string TextOf(const std::vector<FPCode>& codes) {
    std::string times, hashes;
    char field[16];
    for (const FPCode& code : codes) {
        std::snprintf(field, sizeof field, "%05x", code.quantized_time);
        times += field;
        std::snprintf(field, sizeof field, "%05x", code.hash_code);
        hashes += field;
    }
    return times + hashes;
}

bool SameCodes(const std::vector<FPCode>& a, const std::vector<FPCode>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// The structure every parsed set has, and its round trips.
void CheckSet(const match::CodeSet& set, const std::vector<FPCode>& codes) {
    FUZZ_CHECK(SameCodes(match::CodesOf(set), codes),
               "regrouped codes differ from the parsed ones");
    FUZZ_CHECK(set.code_count == static_cast<int>(codes.size()), "code count %d for %zu codes",
               set.code_count, codes.size());
    for (int b = 0; b < match::kBands; ++b) {
        const auto& band = set.bands[b];
        for (size_t e = 0; e < band.size(); ++e) {
            const int expected = e + 1 == band.size() ? 1 : e + 2 == band.size() ? 3 : 6;
            FUZZ_CHECK(band[e].hash_count == expected, "band %d onset %zu has %d hashes", b, e,
                       band[e].hash_count);
            FUZZ_CHECK(e == 0 || band[e].time > band[e - 1].time, "band %d times do not increase",
                       b);
        }
    }
    const match::CodeSet unpacked = match::UnpackOnsets(match::PackOnsets(set));
    FUZZ_CHECK(SameCodes(match::CodesOf(unpacked), codes), "packing lost codes");
    // Onset times from the hashes: at most two ends per band, after its last onset, and
    // ticks that grow within the band's unit times.
    const auto timing = match::TimeOnsets(set);
    for (int b = 0; b < match::kBands; ++b) {
        const auto& band = set.bands[b];
        const auto& ends = timing[b].ends;
        FUZZ_CHECK(ends.empty() || (ends.size() == 2 && band.size() >= 2 &&
                                    ends[0] > band.back().time && ends[1] > ends[0]),
                   "band %d has %zu misplaced ends", b, ends.size());
        FUZZ_CHECK(timing[b].ticks.size() == band.size() + ends.size(), "band %d has %zu ticks", b,
                   timing[b].ticks.size());
        for (size_t e = 1; e < timing[b].ticks.size(); ++e) {
            FUZZ_CHECK(timing[b].ticks[e] >= timing[b].ticks[e - 1], "band %d ticks decrease", b);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        match::CodeSet set;
        try {
            set = match::ParseCodeString(body);
        } catch (const match::CodeStringError&) {
            return 0;
        }
        const std::vector<FPCode> codes = match::CodesOf(set);
        CheckSet(set, codes);
        if (codes.size() >= 3) {
            const match::CodeSet again = match::ParseCodeString(Codegen::createCodeString(codes));
            FUZZ_CHECK(SameCodes(match::CodesOf(again), codes), "code string made again differs");
        }
        return 0;
    }
    // A code text of at least 13 bytes, so that the compression is the pipeline's own.
    if (body.size() < 13) return 0;
    const std::string code_string = Codegen::compress(body);
    FUZZ_CHECK(match::InflateCodeString(code_string) == body, "the stream does not inflate back");
    std::vector<FPCode> codes;
    try {
        codes = match::ParseCodeText(body);
    } catch (const match::CodeStringError&) {
        return 0;
    }
    FUZZ_CHECK(TextOf(codes) == body, "the %zu codes do not render the text back", codes.size());
    match::CodeSet set;
    try {
        set = match::GroupCodes(codes);
    } catch (const match::CodeStringError&) {
        return 0;
    }
    CheckSet(set, codes);
    return 0;
}
