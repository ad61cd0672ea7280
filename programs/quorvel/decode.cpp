// decode: the codes of a code string, one "TIME HASH" line each.
#include <cstdio>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fingerprint/fp_code.h"
#include "match/code_parser.h"
#include "quorvel/commands.h"
#include "quorvel/options.h"

namespace cli {

namespace {

// Turns one code string into text, a line per code. The string is the operand itself or, for -,
// what standard input holds; it is inflated, parsed into a list of codes and formatted into one
// text. Output is written after all of that, so a string that fails to parse leaves only a message
// on the error stream.
const char kSynopsis[] =
    "  quorvel decode CODE|-                     print the codes of a code string\n";

const char kHelp[] =
    "decode: prints one line \"TIME HASH\" per code, in code string order: TIME in units\n"
    "of 23 ms (decimal), HASH as 5 hexadecimal digits. CODE - reads the code string\n"
    "from standard input. A CODE that is not a code string but names a file, or looks\n"
    "like a file name (it holds a . or starts with /), is told as such.\n";

int Decode(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
           std::ostream& err) {
    Arguments parsed;
    const std::string problem = SplitArguments(arguments, {}, parsed);
    if (!problem.empty()) return Usage(err, kDecode, problem);
    if (parsed.operands.size() != 1) {
        return Usage(err, kDecode, "decode needs one code string (or -)");
    }
    const std::string& argument = parsed.operands[0];
    std::string code = argument;
    if (code == "-")
        code = Trim({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    std::vector<FPCode> codes;
    try {
        // Empty input skips the parser: no lines are printed and the command succeeds.
        if (!code.empty()) codes = match::ParseCodeText(match::InflateCodeString(code));
    } catch (const match::CodeStringError& error) {
        // With - the operand says nothing about the text that was read, so the parser's own
        // message is given.
        const std::string meant = argument == "-" ? "" : NotACodeString(argument);
        if (!meant.empty()) {
            err << "quorvel: " << argument << ": " << meant << "\n";
        } else {
            err << "quorvel: " << error.what() << "\n";
        }
        return kQuorvelSomeFailed;
    } catch (const std::bad_alloc&) {
        err << "quorvel: out of memory\n";
        return kQuorvelSomeFailed;
    }
    std::string text;
    char line[48];
    for (const FPCode& c : codes) {
        // Zero padding keeps the hash at five digits or more: time 100 and hash 0x2a give "100
        // 0002a". The longest line for 32-bit values, ten decimal and eight hexadecimal digits,
        // fits well within 48 bytes.
        snprintf(line, sizeof line, "%u %05x\n", c.quantized_time, c.hash_code);
        text += line;
    }
    out << text;
    return kQuorvelOk;
}

}  // namespace

extern const Command kDecode = {"decode", kSynopsis, kHelp, Decode};

}  // namespace cli
