// decode: the codes of a code string, one "TIME HASH" line each.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "fingerprint/fp_code.h"
#include "match/code_parser.h"
#include "quorvel/commands.h"

namespace cli {

namespace {

const char kSynopsis[] =
    "  quorvel decode CODE|-                     print the codes of a code string\n";

const char kHelp[] =
    "decode: prints one line \"TIME HASH\" per code, in code string order: TIME in units\n"
    "of 23 ms (decimal), HASH as 5 hexadecimal digits. CODE - reads the code string\n"
    "from standard input.\n";

int Decode(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err) {
    if (args.size() != 1) return Usage(err, "decode needs one code string (or -)");
    std::string code = args[0];
    if (code == "-")
        code = Trim({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    std::vector<FPCode> codes;
    try {
        if (!code.empty()) codes = match::ParseCodeText(match::InflateCodeString(code));
    } catch (const match::CodeStringError& error) {
        err << "quorvel: " << error.what() << "\n";
        return kQuorvelSomeFailed;
    }
    std::string text;
    char line[48];
    for (const FPCode& c : codes) {
        snprintf(line, sizeof line, "%u %05x\n", c.quantized_time, c.hash_code);
        text += line;
    }
    out << text;
    return kQuorvelOk;
}

}  // namespace

extern const Command kDecode = {"decode", kSynopsis, kHelp, Decode};

}  // namespace cli
