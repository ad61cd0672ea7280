// check: reads an index through and reports what is damaged in it.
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
    "  quorvel check [--remove] INDEX            look for damage in an index\n";

const char kHelp[] =
    "check: runs SQLite's quick check of the file and reads the onsets of every\n"
    "  reference back; prints one JSON object:\n"
    "  {\"references\":R,\"damaged\":[{\"id\":ID,\"name\":NAME,\"problem\":P},...],\n"
    "   \"file_problems\":[TEXT,...],\"removed\":X}\n"
    "  damaged: the references whose stored onsets cannot be read (queries leave them\n"
    "  out); file_problems: what SQLite's check found wrong with the file; removed: true\n"
    "  when --remove removed the damaged references (add them again from their audio).\n"
    "  Exit status 1 when anything was found, with --remove too.\n";

const std::vector<OptionDef> kOptions = {{"--remove", false}};

int Check(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
          std::ostream& err) {
    // Arguments are settled before the index is opened: a wrong option or operand count gives
    // status 2, and only then can a failed opening give status 3.
    Arguments parsed;
    const std::string problem = SplitArguments(args, kOptions, parsed);
    if (!problem.empty()) return Usage(err, kCheck, problem);
    if (parsed.operands.size() != 1) return Usage(err, kCheck, "check needs an index");
    const bool remove = !parsed.options.empty();
    const std::unique_ptr<match::IndexStore> store =
        OpenIndex<match::IndexStore>(parsed.operands[0], false, err);
    if (!store) return kQuorvelIndexProblem;
    return ReportingInputErrors(err, [&] {
        // The references are counted before Check runs, so with --remove the number still includes
        // the damaged ones that are taken out. With 10 references of which 2 are damaged, it
        // prints 10.
        const int64_t references = store->Count();
        const match::IndexStore::CheckReport report = store->Check(remove);
        // The whole object is put together before any of it is written, so an IndexError from
        // Count or Check leaves no half line on out.
        std::string line = "{\"references\":" + std::to_string(references) + ",\"damaged\":[";
        for (size_t i = 0; i < report.damaged.size(); ++i) {
            const match::DamagedReference& damaged = report.damaged[i];
            // The comma goes before every element but the first, so an empty list gives "[]" and
            // two elements have one comma between them. Names and problems pass through escape
            // because they stand inside JSON strings.
            line += std::string(i > 0 ? "," : "") + "{\"id\":" + std::to_string(damaged.id) +
                    ",\"name\":\"" + escape(damaged.name) + "\",\"problem\":\"" +
                    escape(damaged.problem) + "\"}";
        }
        line += "],\"file_problems\":[";
        for (size_t i = 0; i < report.file_problems.size(); ++i) {
            line += std::string(i > 0 ? "," : "") + "\"" + escape(report.file_problems[i]) + "\"";
        }
        line += std::string("],\"removed\":") + (report.removed ? "true" : "false") + "}\n";
        out << line;
        // The status follows what the check found, not what is left afterwards, so a run that
        // removed all the damage still returns 1.
        const bool found = !report.damaged.empty() || !report.file_problems.empty();
        return found ? kQuorvelSomeFailed : kQuorvelOk;
    });
}

}  // namespace

// A const at namespace scope is private to its source unless declared extern, and the table in
// commands.cpp takes the address of this one.
extern const Command kCheck = {"check", kSynopsis, kHelp, Check};

}  // namespace cli
