// stats: the size of an index, in references, hours of audio and bytes.
#include <memory>
#include <string>
#include <vector>

#include "match/index_store.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

// Turns one index operand into a single line of JSON. Bad arguments, a wrong operand count or an
// index that does not open each return early, before anything is written to out; after that the
// figures are read from the store and printed.
const char kSynopsis[] = "  quorvel stats INDEX                       the size of an index\n";

const char kHelp[] =
    "stats: prints one JSON object:\n"
    "  {\"references\":R,\"hours\":H,\"bytes\":B,\"bytes_per_second\":P,\"format\":F}\n"
    "  hours: of audio the references cover; bytes: of the index (its pages, as the file\n"
    "  holds them once its log is written back); bytes_per_second: bytes per second of\n"
    "  that audio; format: the index file's format number.\n";

int Stats(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
          std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, {}, parsed);
    if (!problem.empty()) return Usage(err, kStats, problem);
    if (parsed.operands.size() != 1) return Usage(err, kStats, "stats needs an index");
    const std::unique_ptr<match::IndexStore> store =
        OpenIndex<match::IndexStore>(parsed.operands[0], false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        // Fetched before the first output, so an exception thrown here leaves no partial JSON on
        // out.
        const match::IndexStore::Statistics stats = store->Stats();
        // Four decimals resolve hours to 0.36 seconds of audio, so a shorter total can print as
        // 0.0000 or 0.0001.
        out << "{\"references\":" << stats.references
            << ",\"hours\":" << Number("%.4f", stats.hours) << ",\"bytes\":" << stats.file_bytes
            << ",\"bytes_per_second\":" << Number("%.1f", stats.bytes_per_second)
            << ",\"format\":" << store->FileFormat() << "}\n";
        return kQuorvelOk;
    });
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes this entry visible to
// other translation units.
extern const Command kStats = {"stats", kSynopsis, kHelp, Stats};

}  // namespace cli
