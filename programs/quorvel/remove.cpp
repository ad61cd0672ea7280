// remove: removes references from an index file or a catalogue, by id or by name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "job/record_json.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel remove INDEX ID...                remove references by id\n"
    "  quorvel remove --name INDEX NAME...       remove every reference of each name\n";

const char kHelp[] =
    "remove: INDEX is an index file or a catalogue (see add). Prints {\"removed\":ID} per\n"
    "reference removed; an ID or NAME that names none is reported on standard error.\n"
    "Each ID, and each NAME with all its references, is removed in a transaction of its\n"
    "own. The nodes that follow a catalogue remove them too.\n";

const std::vector<OptionSpec> kOptions = {{"--name", false}};

// Reference ids are positive 64-bit integers.
const long kMaxId = 999999999999999999;

int Remove(const std::vector<std::string>& args, std::istream&, std::ostream& out,
           std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kRemove, problem);
    const bool by_name = !parsed.options.empty();
    if (parsed.operands.size() < 2) {
        return Usage(err, kRemove, "remove needs an index and ids (or names)");
    }
    const std::vector<std::string> keys(parsed.operands.begin() + 1, parsed.operands.end());
    std::vector<int64_t> ids;
    for (size_t k = 0; !by_name && k < keys.size(); ++k) {
        long value;
        if (!ParseWholeNumber(keys[k], 1, kMaxId, value)) {
            return Usage(err, kRemove, "not a reference id: '" + keys[k] + "'");
        }
        ids.push_back(value);
    }
    const std::string& path = parsed.operands[0];
    const std::unique_ptr<ReferenceTarget> target = OpenReferenceTarget(path, false, err);
    if (!target) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        for (size_t k = 0; k < keys.size(); ++k) {
            std::vector<int64_t> removed;
            if (by_name) {
                removed = target->RemoveByName(keys[k]);
            } else if (target->Remove(ids[k])) {
                removed.push_back(ids[k]);
            }
            if (removed.empty()) {
                err << "quorvel: " << ShownTarget(path) << ": no reference "
                    << (by_name ? "named " : "") << keys[k] << "\n";
                status = kQuorvelSomeFailed;
            }
            for (const int64_t id : removed) out << "{\"removed\":" << id << "}\n";
            out.flush();
        }
        return status;
    });
}

}  // namespace

extern const Command kRemove = {"remove", kSynopsis, kHelp, Remove};

}  // namespace cli
