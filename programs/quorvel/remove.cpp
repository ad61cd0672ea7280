// remove: removes references from an index file or a catalogue, by id or by name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "job/record_json.h"
#include "quorvel/catalogue_target.h"
#include "quorvel/commands.h"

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

int Remove(const std::vector<std::string>& args, std::istream&, std::ostream& out,
           std::ostream& err) {
    bool by_name = false;
    size_t a = 0;
    for (; a < args.size() && args[a].size() > 2 && args[a].compare(0, 2, "--") == 0; ++a) {
        if (args[a] == "--name") {
            by_name = true;
        } else {
            return Usage(err, "bad option " + args[a]);
        }
    }
    if (args.size() - a < 2) return Usage(err, "remove needs an index and ids (or names)");
    std::vector<int64_t> ids;
    for (size_t k = a + 1; !by_name && k < args.size(); ++k) {
        double value;
        if (!ParseCount(args[k].c_str(), value) || value < 1 ||
            value != static_cast<int64_t>(value)) {
            return Usage(err, "not a reference id: " + args[k]);
        }
        ids.push_back(static_cast<int64_t>(value));
    }
    const std::string path = args[a];
    const std::unique_ptr<ReferenceTarget> target = OpenReferenceTarget(path, false, err);
    if (!target) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        for (size_t k = a + 1; k < args.size(); ++k) {
            std::vector<int64_t> removed;
            if (by_name) {
                removed = target->RemoveByName(args[k]);
            } else if (target->Remove(ids[k - a - 1])) {
                removed.push_back(ids[k - a - 1]);
            }
            if (removed.empty()) {
                err << "quorvel: " << ShownTarget(path) << ": no reference "
                    << (by_name ? "named " : "") << args[k] << "\n";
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
