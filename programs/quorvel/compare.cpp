// compare: the match of two audio files or code strings, the second as the reference.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "job/record_json.h"
#include "match/matcher.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

// Matches two operands and prints the result as one JSON line. Both operands are turned into
// inputs and parsed into code sets first, so nothing reaches the output stream when either of them
// fails. The second set then becomes the only reference of a fresh index, and the first is put to
// that index as a query.
const char kSynopsis[] =
    "  quorvel compare A B                       compare two audio files or code strings\n";

const char kHelp[] =
    "compare: A and B are audio files (when a file of that name exists) or code strings;\n"
    "one that is neither is told as a missing file when it looks like a file name (it\n"
    "holds a . or starts with /), as a bad code string otherwise.\n"
    "Prints {\"a\":A,\"b\":B,\"score\":..,\"confidence\":..,\"offset\":..,\"scale\":..,\n"
    "\"aligned\":..,\"hashed\":..,\"bands\":..,\"identified\":..} with B as the reference.\n";

// stat follows symbolic links, so a link to a regular file counts. A directory, a pipe or a name
// that cannot be looked up does not, and is then tried as a code string.
bool IsFile(const std::string& name) {
    struct stat info;
    return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int Compare(const std::vector<std::string>& arguments, std::istream& /*in*/, std::ostream& out,
            std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(arguments, {}, parsed);
    if (!problem.empty()) return Usage(err, kCompare, problem);
    const std::vector<std::string>& args = parsed.operands;
    if (args.size() != 2) return Usage(err, kCompare, "compare needs two files or code strings");
    match::CodeSet codes[2];
    std::vector<std::string> files;
    for (const auto& arg : args) {
        if (IsFile(arg)) files.push_back(arg);
    }
    // files holds just the operands that are files, in their order, and next_file counts along it.
    // With A a code string and B a file, files is {B} and B is fetched as Get(0), though its k is
    // 1.
    FileFingerprinter fingerprinter(files);
    size_t next_file = 0;
    for (int k = 0; k < 2; ++k) {
        Input input;
        const bool file = IsFile(args[k]);
        if (file) {
            input = fingerprinter.Get(next_file++);
        } else {
            input.name = args[k];
            input.code = args[k];
        }
        std::string error;
        if (!ParseInput(input, codes[k], error)) {
            // A code string is named by its place; one that was meant as a file by its name.
            std::string label = file ? input.name : std::string(k == 0 ? "A" : "B");
            // For a file, meant stays empty, so the error from ParseInput stands.
            const std::string meant = file ? "" : NotACodeString(args[k]);
            if (!meant.empty()) {
                label = args[k];
                error = meant;
            }
            err << "quorvel: " << label << ": " << error << "\n";
            return kQuorvelSomeFailed;
        }
    }
    match::MatchIndex pair;
    pair.Add(0, args[1], codes[1]);
    pair.Prepare();
    const auto found = pair.Query(codes[0]);
    // Finding no candidate is not a failure: c then keeps its defaults and the confidence computed
    // from zeros, the line is printed and kQuorvelOk is returned.
    match::Candidate c;
    c.confidence = match::Confidence(0, 0, 0, 0);  // nothing in common
    if (!found.empty()) c = found[0];
    out << "{\"a\":\"" << escape(IsFile(args[0]) ? args[0] : "code") << "\",\"b\":\""
        << escape(IsFile(args[1]) ? args[1] : "code") << "\"," << MatchJson(c)
        << ",\"identified\":" << (c.confidence >= match::kAcceptConfidence ? "true" : "false")
        << "}\n";
    return kQuorvelOk;
}

}  // namespace

extern const Command kCompare = {"compare", kSynopsis, kHelp, Compare};

}  // namespace cli
