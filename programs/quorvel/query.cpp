// query: identifies audio files or JSON records against an index, one JSON line each.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "job/record_json.h"
#include "match/confidence.h"
#include "match/fingerprint_index.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel query [--top N] [--threshold T] [--explain] INDEX FILE...|-\n"
    "                                            identify audio files or JSON records\n";

// The @NAME marks are filled in by HelpText. A mark added here needs an entry in its table, or it
// is printed as it stands. The limits and defaults in the text are typed by hand, so a change of
// kMaxTop must be repeated here.
const char kHelpTemplate[] =
    "query: prints one JSON object per query per line, in input order:\n"
    "  {\"query\":NAME,\"matches\":[{\"id\":ID,\"name\":REF,\"metadata\":M,\"score\":S,\n"
    "   \"confidence\":C,\"offset\":O,\"scale\":F,\"aligned\":A,\"hashed\":H,\"bands\":B,\n"
    "   \"expected\":E,\"onsets\":Q,\"contrast\":K,\"background\":G,\"chained\":P,\n"
    "   \"repeat_background\":R,\"repeat_chained\":RP,\"rival\":V,\"same_recording\":[{\"id\":..,\n"
    "   "
    "\"name\":..,\"score\":..,\"offset\":..,\"scale\":..,\"shared\":..},...]},...],\"identified\":"
    "I}\n"
    "  matches are ranked best first, at most N (default 5), [] when nothing is found;\n"
    "  N is a whole number from 1 to 100, T a number from 0 to 1;\n"
    "  metadata: the JSON object the reference was added with (see add), or null;\n"
    "  score: query onsets that line up with onsets of the reference, less those that\n"
    "  would by chance, plus the rarity (0 to 1) of the equal hashes of aligned onsets;\n"
    "  confidence: calibrated probability, 0 to 1, that the match is right (from its\n"
    "  score against its rival's, and from what it aligns beyond its best repeat);\n"
    "  offset: seconds of the reference at which the query starts; scale: time scale\n"
    "  factor, reference time / query time (1.02 for a query played 2 % faster);\n"
    "  aligned, hashed: query onsets aligned, and aligned with an equal hash; bands:\n"
    "  bands with at least 2 aligned onsets; expected: aligned onsets expected by chance;\n"
    "  onsets: onsets of the query (with the last two of each band, whose times only\n"
    "  the hashes hold, and without those at a block start of the whitening);\n"
    "  contrast: aligned onsets less the most aligned at the same reference shifted by\n"
    "  0.1 to 1.5 s; background: the best score at those shifts, at least what chance\n"
    "  reaches over every alignment searched; chained: aligned onsets whose predecessor\n"
    "  in the band aligns with the predecessor of their reference onset;\n"
    "  repeat_background: the best score of the same reference with the query shifted by\n"
    "  0.1 to 20 s, repeat_chained its chained onsets (a loop that two tracks share lines\n"
    "  up again a bar later); rival: the score the match is weighed against, the higher\n"
    "  of the best other match's and its background; same_recording: the other\n"
    "  references that hold the same recording (copies, excerpts, copies coded anew),\n"
    "  best first, each with the share of the onsets compared that it has in common\n"
    "  with an equal hash (shared): one recording, not rivals. A match counts as\n"
    "  identified when its confidence is at least T (default 0.5); I tells whether the\n"
    "  first one is. A query that fails prints {\"query\":NAME,\"error\":MESSAGE}.\n"
    "  --explain adds to every match \"explain\":{\"z\":Z,\"rival_ratio\":..,\n"
    "  \"excess_share\":..,\"chained_excess\":..,\"score_share\":..,\"against\":{\"kind\":..,\n"
    "  "
    "\"id\":..,\"name\":..,\"score\":..,\"aligned\":..,\"hashed\":..},\"per_band\":[{\"band\":..,\n"
    "  \"onsets\":..,\"aligned\":..,\"hashed\":..,\"expected\":..,\"rival_aligned\":..,\n"
    "  \"rival_hashed\":..},...]}: the confidence is 1 / (1 + exp(-Z)), where\n"
    "  Z = @BIAS + @RIVAL rival_ratio + @EXCESS excess_share + @CHAINED chained_excess\n"
    "  + @SHARE score_share; rival_ratio: log((score + 1) / (rival + 1)), at most @CAP;\n"
    "  excess_share: score less repeat_background, per query onset, at least 0;\n"
    "  chained_excess: chained less repeat_chained, per aligned onset, at least 0;\n"
    "  score_share: score per query onset, at least 0; against: the rival, kind \"match\"\n"
    "  (the best other match, with its reference and figures) or \"background\" (score\n"
    "  only); per_band: for each of the 8 bands, low to high, the query's onsets, those\n"
    "  aligned, with an equal hash, expected by chance, and the rival match's aligned\n"
    "  and hashed onsets (absent when the rival is the background).\n";

// The help with the constants of the confidence model in place of @NAME.
std::string HelpText() {
    // Works on a copy of the template and replaces the first place of each mark, so the printed
    // formula follows the constants that the matcher is built with.
    std::string text = kHelpTemplate;
    const std::pair<const char*, double> constants[] = {
        {"@BIAS", match::kConfidenceBias},          {"@RIVAL", match::kConfidenceRival},
        {"@EXCESS", match::kConfidenceExcessShare}, {"@CHAINED", match::kConfidenceChainedExcess},
        {"@SHARE", match::kConfidenceScoreShare},   {"@CAP", match::kConfidenceRivalCap}};
    for (const auto& [name, value] : constants) {
        // Each name in the table must stand in the template: find would give npos for a missing
        // one, and replace would then throw std::out_of_range while the program's globals are
        // being set up.
        const size_t at = text.find(name);
        text.replace(at, std::strlen(name), Number("%.2f", value));
    }
    return text;
}

// Built once at start-up and kept for the whole run, because kQuery below holds a pointer into its
// characters. It has to stay defined above kQuery: globals of one source file are initialised in
// the order they are written.
const std::string kHelp = HelpText();

// The "explain" member of a match (--explain).
std::string ExplainJson(const match::Candidate& c) {
    const match::ConfidenceTerms t = match::TermsOf(c);
    const bool rival_match = c.rival.kind == match::Rival::Kind::kCandidate;
    std::string json = "\"explain\":{\"z\":" + Number("%.3f", t.z) +
                       ",\"rival_ratio\":" + Number("%.4f", t.rival_ratio) +
                       ",\"excess_share\":" + Number("%.4f", t.excess_share) +
                       ",\"chained_excess\":" + Number("%.4f", t.chained_excess) +
                       ",\"score_share\":" + Number("%.4f", t.score_share) +
                       ",\"against\":{\"kind\":\"" + (rival_match ? "match" : "background") + "\"";
    if (rival_match) {
        json +=
            ",\"id\":" + std::to_string(c.rival.id) + ",\"name\":\"" + escape(c.rival.name) + "\"";
    }
    // The score is written for both kinds of rival, between the two conditional parts, which keeps
    // the order of members the same in either case.
    json += ",\"score\":" + Number("%.2f", c.rival.score);
    if (rival_match) {
        json += ",\"aligned\":" + std::to_string(c.rival.aligned_onsets) +
                ",\"hashed\":" + std::to_string(c.rival.hash_onsets);
    }
    // The first brace closes "against"; per_band is its sibling, not a part of it.
    json += "},\"per_band\":[";
    // Bands are numbered from 0, and b indexes the query's evidence and the rival's alike, so both
    // figures in an object belong to the same band.
    for (int b = 0; b < match::kBands; ++b) {
        const match::BandEvidence& e = c.band_evidence[b];
        if (b > 0) json += ",";
        json += "{\"band\":" + std::to_string(b) + ",\"onsets\":" + std::to_string(e.onsets) +
                ",\"aligned\":" + std::to_string(e.aligned) +
                ",\"hashed\":" + std::to_string(e.hashed) +
                ",\"expected\":" + Number("%.2f", e.expected);
        if (rival_match) {
            json += ",\"rival_aligned\":" + std::to_string(c.rival.bands[b].aligned) +
                    ",\"rival_hashed\":" + std::to_string(c.rival.bands[b].hashed);
        }
        json += "}";
    }
    return json + "]}";
}

// The upper end of --top, used for both the check and its message in SetQueryOption.
const long kMaxTop = 100;

// An option marked false is a flag: SplitArguments refuses "--explain=1" and leaves the argument
// after "--explain" alone, so it can be the index.
const std::vector<OptionDef> kOptions = {
    {"--top", true}, {"--threshold", true}, {"--explain", false}};

// Everything that can be wrong with the command line is checked before the index is opened, so a
// mistyped option costs no loading time. After that each input gives one line through QueryLine,
// and a failed one changes the exit status without ending the run.
int Query(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
          std::ostream& err) {
    QuerySettings settings;
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kQuery, problem);
    // Options are applied in the order given, each overwriting the setting before it, so "--top 3
    // --top 7" searches with 7. A bad value ends the command even when a later one would have
    // replaced it.
    for (const auto& [name, value] : parsed.options) {
        if (name == "--explain") {
            settings.explain = true;
            continue;
        }
        const std::string bad = SetQueryOption(name, value, settings);
        if (!bad.empty()) return Usage(err, kQuery, bad);
    }
    // The first operand is the index and the rest are inputs, hence at least two.
    if (parsed.operands.size() < 2) {
        return Usage(err, kQuery, "query needs an index and files (or -)");
    }
    const std::string path = parsed.operands[0];
    const std::vector<std::string> sources(parsed.operands.begin() + 1, parsed.operands.end());
    const std::unique_ptr<match::FingerprintIndex> index =
        OpenIndex<match::FingerprintIndex>(path, false, err, DamagedWarnings(err));
    if (!index) return kQuorvelIndexProblem;
    // An empty index is refused here, since every query would otherwise print an empty list that
    // looks like an honest "not found".
    if (index->Size() == 0) {
        err << "quorvel: index " << path << " is empty: add references first\n";
        return kQuorvelIndexProblem;
    }
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        Inputs inputs(sources, in);
        // QueryLine reaches the index through these two functions alone, so it does not depend on
        // how the index is held. They capture by reference and must not outlive this call.
        const Search search = [&](const match::CodeSet& codes, const match::MatchOptions& options) {
            return index->Query(codes, options);
        };
        const MetadataOf metadata_of = [&](int64_t id) { return index->Metadata(id); };
        for (size_t i = 0; i < inputs.size(); ++i) {
            bool failed = false;
            out << QueryLine(inputs.Get(i), settings, search, metadata_of, failed) << "\n";
            // Flushed line by line, so that a program reading through a pipe gets each answer
            // before the next input is worked on.
            out.flush();
            if (failed) status = kQuorvelSomeFailed;
        }
        return status;
    });
}

}  // namespace

// Returns "" or the message to show. --explain is not known here: Query handles it before calling,
// and any other caller gets "unknown option" for it. A refused value leaves settings as they were.
std::string SetQueryOption(const std::string& name, const std::string& value,
                           QuerySettings& settings) {
    if (name == "--top") {
        long count = 0;
        if (!ParseWholeNumber(value, 1, kMaxTop, count)) {
            return BadValue(name, value, "a whole number from 1 to " + std::to_string(kMaxTop));
        }
        // The cast loses nothing, as the count is at most kMaxTop.
        settings.options.top = static_cast<int>(count);
    } else if (name == "--threshold") {
        // Both ends are accepted: "0", "1" and "2.5e-1" pass, "1.01" does not. ParseDecimal writes
        // into the threshold only when it succeeds.
        if (!ParseDecimal(value, 0, 1, settings.threshold)) {
            return BadValue(name, value, "a number from 0 to 1");
        }
    } else {
        return "unknown option '" + name + "'";
    }
    return "";
}

// Builds the whole line without its line break. Reading the input or searching may leave a text in
// error; that text alone decides failed and whether the line ends in "error" or in the matches.
std::string QueryLine(const Input& input, const QuerySettings& settings, const Search& search,
                      const MetadataOf& metadata_of, bool& failed) {
    std::string line = "{\"query\":\"" + escape(input.name) + "\"";
    match::CodeSet codes;
    std::string error;
    std::vector<match::Candidate> found;
    if (ParseInput(input, codes, error)) {
        // A copy, because the start offset belongs to this input, while settings are shared by all
        // the queries of a run.
        match::MatchOptions options = settings.options;
        options.query_start = input.start_offset;
        try {
            found = search(codes, options);
        } catch (const std::bad_alloc&) {
            error = "out of memory";
        }
    }
    failed = !error.empty();
    if (failed) return line + ",\"error\":\"" + escape(error) + "\"}";
    line += ",\"matches\":[";
    for (size_t m = 0; m < found.size(); ++m) {
        if (m > 0) line += ",";
        // Metadata goes in unescaped because it is a JSON object already; escaping it would turn
        // it into broken text. An empty one becomes null, which keeps the line valid JSON.
        const std::string metadata = metadata_of(found[m].id);
        line += "{\"id\":" + std::to_string(found[m].id) + ",\"name\":\"" + escape(found[m].name) +
                "\",\"metadata\":" + (metadata.empty() ? "null" : metadata) + "," +
                MatchJson(found[m]) + (settings.explain ? "," + ExplainJson(found[m]) : "") + "}";
    }
    // Only the first match counts, which relies on the search ranking best first. Reaching the
    // threshold is enough: 0.5 against 0.5 is identified. With nothing found the answer is false
    // even at threshold 0.
    const bool identified = !found.empty() && found[0].confidence >= settings.threshold;
    return line + std::string("],\"identified\":") + (identified ? "true" : "false") + "}";
}

extern const Command kQuery = {"query", kSynopsis, kHelp.c_str(), Query};

}  // namespace cli
