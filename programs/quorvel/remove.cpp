// remove: takes references out of an index, by id or by name.
#include <cstdint>
#include <map>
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
    "  quorvel remove [--name] INDEX REF...      remove references by id or by name\n";

const char kHelp[] =
    "remove: each REF is an ID or a NAME. Removes the reference of each ID (digits alone),\n"
    "  and every reference named NAME (any other REF; with --name every REF is a name, for\n"
    "  names made of digits). Prints {\"id\":ID,\"name\":NAME} per reference removed, in the order "
    "given.\n"
    "  An ID or NAME that no reference has is told on standard error (status 1) and the\n"
    "  others are removed. Ids are never given again once removed. Queries running on the\n"
    "  index at the time see the references gone from their next query on.\n";

const std::vector<OptionSpec> kOptions = {{"--name", false}};

const long kMaxId = 999999999999999999;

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
    const std::unique_ptr<match::IndexStore> store =
        OpenIndex<match::IndexStore>(parsed.operands[0], false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        int status = kQuorvelOk;
        auto print = [&](int64_t id, const std::string& name) {
            out << "{\"id\":" << id << ",\"name\":\"" << escape(name) << "\"}\n";
            out.flush();
        };
        std::map<int64_t, std::string> names;
        bool listed = false;
        for (const std::string& target : targets) {
            long id = 0;
            if (names_only || !ParseWholeNumber(target, 0, kMaxId, id)) {
                const std::vector<int64_t> removed = store->RemoveByName(target);
                if (removed.empty()) {
                    err << "quorvel: no reference named " << target << "\n";
                    status = kQuorvelSomeFailed;
                }
                for (const int64_t each : removed) print(each, target);
                continue;
            }
            if (!listed) {
                for (const auto& ref : store->List()) names[ref.id] = ref.name;
                listed = true;
            }
            const auto found = names.find(id);
            if (found == names.end() || !store->Remove(id)) {
                err << "quorvel: no reference " << id << "\n";
                status = kQuorvelSomeFailed;
                continue;
            }
            print(id, found->second);
            names.erase(found);
        }
        return status;
    });
}

}  // namespace

extern const Command kRemove = {"remove", kSynopsis, kHelp, Remove};

}  // namespace cli
