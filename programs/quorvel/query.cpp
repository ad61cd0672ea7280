// query: identifies audio files or JSON records against an index, one JSON line each.
#include <memory>
#include <string>
#include <vector>

#include "job/record_json.h"
#include "match/fingerprint_index.h"
#include "quorvel/commands.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel query [--top N] [--threshold T] INDEX FILE...|-\n"
    "                                            identify audio files or JSON records\n";

const char kHelp[] =
    "query: prints one JSON object per query per line, in input order:\n"
    "  {\"query\":NAME,\"matches\":[{\"id\":ID,\"name\":REF,\"score\":S,\"confidence\":C,\n"
    "   \"offset\":O,\"scale\":F,\"aligned\":A,\"hashed\":H,\"bands\":B,\"expected\":E,\n"
    "   \"onsets\":Q,\"contrast\":K,\"background\":G},...],\"identified\":I}\n"
    "  matches are ranked best first, at most N (default 5), [] when nothing is found;\n"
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

int Query(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err) {
    QuerySettings settings;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        if (a + 1 >= args.size() || !SetQueryOption(args[a], args[a + 1], settings)) {
            return Usage(err, "bad option " + args[a]);
        }
        ++a;
    }
    if (args.size() - a < 2) return Usage(err, "query needs an index and files (or -)");
    const std::string path = args[a];
    const std::vector<std::string> sources(args.begin() + a + 1, args.end());
    const std::unique_ptr<match::FingerprintIndex> index =
        OpenIndex<match::FingerprintIndex>(path, false, err);
    if (!index) return kQuorvelIndexProblem;
    if (index->Size() == 0) {
        err << "quorvel: index " << path << " is empty: add references first\n";
        return kQuorvelIndexProblem;
    }
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        const Search search = [&](const match::CodeSet& codes, const match::MatchOptions& options) {
            return index->Query(codes, options);
        };
        for (size_t i = 0; i < inputs.size(); ++i) {
            bool failed = false;
            out << QueryLine(inputs.Get(i), settings, search, failed) << "\n";
            out.flush();
            if (failed) status = kQuorvelSomeFailed;
        }
        return status;
    });
}

}  // namespace

bool SetQueryOption(const std::string& name, const std::string& value, QuerySettings& settings) {
    double number;
    if (!ParseCount(value.c_str(), number)) return false;
    if (name == "--top" && number >= 0) {
        settings.options.top = static_cast<int>(number);
    } else if (name == "--threshold" && number >= 0 && number <= 1) {
        settings.threshold = number;
    } else {
        return false;
    }
    return true;
}

std::string QueryLine(const Input& input, const QuerySettings& settings, const Search& search,
                      bool& failed) {
    std::string line = "{\"query\":\"" + escape(input.name) + "\"";
    match::CodeSet codes;
    std::string error;
    failed = !ParseInput(input, codes, error);
    if (failed) return line + ",\"error\":\"" + escape(error) + "\"}";
    match::MatchOptions options = settings.options;
    options.query_start = input.start_offset;
    const auto found = search(codes, options);
    line += ",\"matches\":[";
    for (size_t m = 0; m < found.size(); ++m) {
        if (m > 0) line += ",";
        line += "{\"id\":" + std::to_string(found[m].id) + ",\"name\":\"" + escape(found[m].name) +
                "\"," + MatchJson(found[m]) + "}";
    }
    const bool identified = !found.empty() && found[0].confidence >= settings.threshold;
    return line + std::string("],\"identified\":") + (identified ? "true" : "false") + "}";
}

extern const Command kQuery = {"query", kSynopsis, kHelp, Query};

}  // namespace cli
