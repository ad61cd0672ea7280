// How the commands of the quorvel program read their arguments, as git-style tools do:
// options anywhere among the operands, "--name VALUE" or "--name=VALUE", "--" ending the
// options, and "-" alone an operand (standard input). "--help" and "-h" are taken before
// a command runs (quorvel_main), so a command never sees them before "--".
#ifndef QUORVEL_PROGRAMS_QUORVEL_OPTIONS_H
#define QUORVEL_PROGRAMS_QUORVEL_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace cli {

// One option of a command.
struct OptionDef {
    const char* name;  // with its dashes: "--top"
    bool takes_value;  // "--top N"; false for a flag
};

// A command's arguments split into options and operands.
struct Arguments {
    // The options in the order given, each with its value ("" for a flag); one given
    // twice is there twice, and the later one is meant to win.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;
};

// Splits args by the known options into parsed. Returns "" or what is wrong: "unknown option
// '--tpo'", "option '--top' needs a value", "option '--x' takes no value". Any
// argument that starts with "-" (but "-" itself) is an option until "--".
std::string SplitArguments(const std::vector<std::string>& args,
                           const std::vector<OptionDef>& known, Arguments& parsed);

// True when text is a whole number in decimal digits alone (no sign, blank, point or
// exponent) from low to high; value is the number.
bool ParseWholeNumber(const std::string& text, long low, long high, long& value);

// True when text is a finite decimal number (digits, an optional point and exponent; no
// sign, blank, "nan", "inf" or hexadecimal) from low to high; value is the number.
bool ParseDecimal(const std::string& text, double low, double high, double& value);

// The message for a value an option does not take: "bad value 'V' for --top: EXPECTED".
std::string BadValue(const std::string& option, const std::string& value,
                     const std::string& expected);

}  // namespace cli

#endif
