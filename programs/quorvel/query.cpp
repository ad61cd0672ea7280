// query: identifies audio files or JSON records against an index, one JSON line each.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel query [--top N] [--threshold T] INDEX FILE...|-\n"
    "                                            identify audio files or JSON records\n";

const char kHelp[] =
    "query: prints one JSON object per query per line, in input order:\n"
    "  {\"query\":NAME,\"matches\":[{\"id\":ID,\"name\":REF,\"metadata\":M,\"score\":S,\n"
    "   \"confidence\":C,\"offset\":O,\"scale\":F,\"aligned\":A,\"hashed\":H,\"bands\":B,\n"
    "   \"expected\":E,\"onsets\":Q,\"contrast\":K,\"background\":G},...],\"identified\":I}\n"
    "  matches are ranked best first, at most N (default 5), [] when nothing is found;\n"
    "  N is a whole number from 1 to 100, T a number from 0 to 1;\n"
    "  metadata: the JSON object the reference was added with (see add), or null;\n"
    "  score: query onsets that line up with onsets of the reference, less those that\n"
    "  would by chance, plus the rarity (0 to 1) of the equal hashes of aligned onsets;\n"
    "  confidence: calibrated probability, 0 to 1, that the match is right (from its\n"
    "  score against its rival's, its contrast and its score per query onset);\n"
    "  offset: seconds of the reference at which the query starts; scale: time scale\n"
    "  factor, reference time / query time (1.02 for a query played 2 % faster);\n"
    "  aligned, hashed: query onsets aligned, and aligned with an equal hash; bands:\n"
    "  bands with at least 2 aligned onsets; expected: aligned onsets expected by chance;\n"
    "  onsets: onsets of the query (with the last two of each band, whose times only\n"
    "  the hashes hold, and without those at a block start of the whitening);\n"
    "  contrast: aligned onsets less the most aligned at the same reference shifted by\n"
    "  0.1 to 1.5 s; background: the best score at those shifts, at least what chance\n"
    "  reaches over every alignment searched; the rival is the higher of the second\n"
    "  match's score and the background. A match counts as identified when its\n"
    "  confidence is at least T (default 0.5); I tells whether the first one is.\n"
    "  A query that fails prints {\"query\":NAME,\"error\":MESSAGE}.\n";

const long kMaxTop = 100;

const std::vector<OptionSpec> kOptions = {{"--top", true}, {"--threshold", true}};

int Query(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err) {
    match::MatchOptions options;
    double threshold = match::kAcceptConfidence;
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kQuery, problem);
    for (const auto& [name, value] : parsed.options) {
        const bool top = name == "--top";
        long count = 0;
        if (top ? !ParseWholeNumber(value, 1, kMaxTop, count)
                : !ParseDecimal(value, 0, 1, threshold)) {
            return Usage(err, kQuery,
                         BadValue(name, value,
                                  top ? "a whole number from 1 to " + std::to_string(kMaxTop)
                                      : std::string("a number from 0 to 1")));
        }
        if (top) options.top = static_cast<int>(count);
    }
    if (parsed.operands.size() < 2) {
        return Usage(err, kQuery, "query needs an index and files (or -)");
    }
    const std::string path = parsed.operands[0];
    const std::vector<std::string> sources(parsed.operands.begin() + 1, parsed.operands.end());
    const std::unique_ptr<match::FingerprintIndex> index =
        OpenIndex<match::FingerprintIndex>(path, false, err, DamagedWarnings(err));
    if (!index) return kQuorvelIndexProblem;
    if (index->Size() == 0) {
        err << "quorvel: index " << path << " is empty: add references first\n";
        return kQuorvelIndexProblem;
    }
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const Input input = inputs.Get(i);
            std::string line = "{\"query\":\"" + escape(input.name) + "\"";
            match::CodeSet codes;
            std::string error;
            std::vector<match::Candidate> found;
            if (ParseInput(input, codes, error)) {
                options.query_start = input.start_offset;
                try {
                    found = index->Query(codes, options);
                } catch (const std::bad_alloc&) {
                    error = "out of memory";
                }
            }
            if (!error.empty()) {
                line += ",\"error\":\"" + escape(error) + "\"}";
                status = kQuorvelSomeFailed;
            } else {
                line += ",\"matches\":[";
                for (size_t m = 0; m < found.size(); ++m) {
                    if (m > 0) line += ",";
                    const std::string metadata = index->Metadata(found[m].id);
                    line += "{\"id\":" + std::to_string(found[m].id) + ",\"name\":\"" +
                            escape(found[m].name) +
                            "\",\"metadata\":" + (metadata.empty() ? "null" : metadata) + "," +
                            MatchJson(found[m]) + "}";
                }
                const bool identified = !found.empty() && found[0].confidence >= threshold;
                line += std::string("],\"identified\":") + (identified ? "true" : "false") + "}";
            }
            out << line << "\n";
            out.flush();
        }
        return status;
    });
}

}  // namespace

extern const Command kQuery = {"query", kSynopsis, kHelp, Query};

}  // namespace cli
