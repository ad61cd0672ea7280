// backup: a copy of an index that is whole even while others read and write it.
#include <memory>
#include <string>
#include <vector>

#include "job/record_json.h"
#include "match/index_store.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel backup [--force] INDEX DEST       copy an index, also while it is in use\n";

const char kHelp[] =
    "backup: writes a copy of INDEX to DEST with SQLite's online backup: one consistent\n"
    "  snapshot, taken while queries and adds go on. This is the way to copy an index in\n"
    "  use: a plain file copy of it may miss what its log holds or catch a write half\n"
    "  done. An existing DEST is refused unless --force is given; a new DEST appears only\n"
    "  once it is whole. Prints {\"backup\":DEST,\"references\":R,\"bytes\":B} of the copy.\n";

// Since --force is the only option accepted, Backup can read a non-empty list of parsed options as
// --force without looking at the names in it.
const std::vector<OptionDef> kOptions = {{"--force", false}};

int Backup(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
           std::ostream& err) {
    Arguments parsed;
    // The command line is checked in full before INDEX is opened, so a mistake in it ends with
    // status 2 and touches neither file.
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kBackup, problem);
    if (parsed.operands.size() != 2) {
        return Usage(err, kBackup, "backup needs an index and a destination");
    }
    const std::string& destination = parsed.operands[1];
    const std::unique_ptr<match::IndexStore> store =
        OpenIndex<match::IndexStore>(parsed.operands[0], false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        try {
            store->Backup(destination, !parsed.options.empty());
        } catch (const match::IndexError& error) {
            // This catch stands inside ReportingInputErrors, which would give the same IndexError
            // status 3. A copy that fails is status 1 here, and a failed write leaves as
            // WriteFailure, which quorvel_main turns into status 4.
            if (IsWriteFailure(error)) throw WriteFailure(error.what());
            err << "quorvel: " << error.what() << "\n";
            return kQuorvelSomeFailed;
        }
        // The count and size printed are read from DEST itself, not from the source, which may
        // have grown since. An IndexError on this opening is outside the inner try, so it ends
        // with status 3.
        match::IndexStore copy(destination, false);
        out << "{\"backup\":\"" << escape(destination) << "\",\"references\":" << copy.Count()
            << ",\"bytes\":" << copy.Stats().file_bytes << "}\n";
        return kQuorvelOk;
    });
}

}  // namespace

extern const Command kBackup = {"backup", kSynopsis, kHelp, Backup};

}  // namespace cli
