// list: the references of an index, one JSON line each, in id order.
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

const char kSynopsis[] = "  quorvel list INDEX                        the references of an index\n";

const char kHelp[] =
    "list: prints one JSON object per reference and line, in id order:\n"
    "  {\"id\":ID,\"name\":NAME,\"start_offset\":S,\"seconds\":D,\"metadata\":M}\n"
    "  start_offset: the second of the recording at which its codes start; seconds: of\n"
    "  audio from there; metadata: the JSON object given when it was added, or null.\n"
    "  The stored onsets of every reference are read back: a damaged reference is told on\n"
    "  standard error, and listed with \"damaged\":PROBLEM as its last member.\n";

// Makes two passes over the store: the first reads the stored onsets back to collect damage, the
// second prints the rows and looks each id up in what was collected.
int List(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
         std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(args, {}, parsed);
    if (!problem.empty()) return Usage(err, kList, problem);
    if (parsed.operands.size() != 1) return Usage(err, kList, "list needs an index");
    const std::unique_ptr<match::IndexStore> store =
        OpenIndex<match::IndexStore>(parsed.operands[0], false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        // Filled completely before any row is printed, since a row needs its reference's problem
        // while it is being written.
        std::map<int64_t, std::string> damaged;
        const match::IndexStore::DamagedHandler warn = DamagedWarnings(err);
        // The codes that load are discarded; this pass is run for its damage reports.
        store->LoadSince(
            0, [](int64_t, const std::string&, double, match::CodeSet&&) {},
            [&](const match::DamagedReference& reference) {
                // emplace keeps the first problem of an id, so if id 7 were reported twice, one
                // warning would be printed and the row would show the first text.
                if (damaged.emplace(reference.id, reference.problem).second) warn(reference);
            });
        for (const match::IndexStore::ReferenceInfo& ref : store->List()) {
            // The name is escaped into a JSON string, but metadata goes out as stored because it
            // is already JSON; quoting it would turn the object into a string.
            out << "{\"id\":" << ref.id << ",\"name\":\"" << escape(ref.name)
                << "\",\"start_offset\":" << Number("%.3f", ref.start_offset)
                << ",\"seconds\":" << Number("%.3f", ref.seconds)
                << ",\"metadata\":" << (ref.metadata.empty() ? "null" : ref.metadata);
            const auto found = damaged.find(ref.id);
            if (found != damaged.end()) out << ",\"damaged\":\"" << escape(found->second) << "\"";
            out << "}\n";
        }
        out.flush();
        return kQuorvelOk;
    });
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other source files link
// to this one.
extern const Command kList = {"list", kSynopsis, kHelp, List};

}  // namespace cli
