// remove: takes references out of an index or a catalogue, by id or by name.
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
    "  quorvel remove [--name] INDEX REF...      remove references by id or by name\n";

const char kHelp[] =
    "remove: INDEX is an index file or a catalogue (see add); each REF is an ID or a NAME.\n"
    "  Removes the reference of each ID (digits alone), and every reference named NAME\n"
    "  (any other REF; with --name every REF is a name, for names made of digits). Prints\n"
    "  {\"id\":ID,\"name\":NAME} per reference removed, in the order given. An ID or NAME\n"
    "  that no reference has is told on standard error (status 1) and the others are\n"
    "  removed; each ID, and each NAME with all its references, in a transaction of its\n"
    "  own. Ids are never given again once removed. Queries running on the index at the\n"
    "  time see the references gone from their next query on; the nodes that follow a\n"
    "  catalogue remove them too.\n";

// --name is the only option, and Remove relies on that: a second one needs a change to names_only.
const std::vector<OptionDef> kOptions = {{"--name", false}};

// Eighteen nines, the largest number ParseWholeNumber can take. A longer run of digits fails to
// parse and is looked up as a name.
const long kMaxId = 999999999999999999;

// Takes the REFs one by one in the order given. One that is not found sets the status and the loop
// goes on, so removals before and after it stand.
int Remove(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
           std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kRemove, problem);
    const bool names_only = !parsed.options.empty();
    if (parsed.operands.size() < 2) {
        return Usage(err, kRemove, "remove needs an index and ids or names");
    }
    const std::vector<std::string> targets(parsed.operands.begin() + 1, parsed.operands.end());
    const std::string& path = parsed.operands[0];
    const std::unique_ptr<ReferenceTarget> store = OpenReferenceTarget(path, false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        // Flushed at once, so the output keeps pace with the removals if a later one ends the
        // command.
        auto print = [&](int64_t id, const std::string& name) {
            out << "{\"id\":" << id << ",\"name\":\"" << escape(name) << "\"}\n";
            out.flush();
        };
        for (const std::string& target : targets) {
            long id = 0;
            // "12" is an id and "12a" a name; "007" is id 7. With names_only the parse is skipped,
            // so "12" is a name too.
            if (names_only || !ParseWholeNumber(target, 0, kMaxId, id)) {
                const std::vector<int64_t> removed = store->RemoveByName(target);
                if (removed.empty()) {
                    err << "quorvel: no reference named " << target << "\n";
                    status = kQuorvelSomeFailed;
                }
                // The references share the name they were found by, so target serves for every
                // line.
                for (const int64_t each : removed) print(each, target);
                continue;
            }
            std::string name;
            // Remove fills in the name for the line printed below, as the caller knows only the
            // id. In "7 7" the second 7 finds nothing and sets the status.
            if (!store->Remove(id, name)) {
                err << "quorvel: no reference " << id << "\n";
                status = kQuorvelSomeFailed;
                continue;
            }
            print(id, name);
        }
        return status;
    });
}

}  // namespace

extern const Command kRemove = {"remove", kSynopsis, kHelp, Remove};

}  // namespace cli
