/*
 * Splits a command's arguments into options and operands, and turns option values into
 * range-checked numbers. The splitter matches names against the command's own table and keeps
 * values as raw text; the command then hands each value to a number parser and builds the message
 * with BadValue when that fails. Failures come back as a text or as false, and nothing is kept
 * between calls.
 */
#include "quorvel/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace cli {

std::string SplitArguments(const std::vector<std::string>& args,
                           const std::vector<OptionDef>& known, Arguments& parsed) {
    parsed = Arguments();
    for (size_t a = 0; a < args.size(); ++a) {
        const std::string& arg = args[a];
        if (arg == "--") {
            parsed.operands.insert(parsed.operands.end(), args.begin() + a + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.operands.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        // Without "=" find gives npos and substr takes the whole argument. The first "=" cuts, so
        // "--a=b=c" has the value "b=c".
        const std::string name = arg.substr(0, equals);
        const OptionDef* option = nullptr;
        for (const OptionDef& o : known) {
            if (name == o.name) option = &o;
        }
        if (option == nullptr) return "unknown option '" + name + "'";
        if (!option->takes_value) {
            if (equals != std::string::npos) return "option '" + name + "' takes no value";
            parsed.options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (a + 1 < args.size()) {
            // The next argument is the value whatever it looks like, even "--"; ++a keeps the loop
            // from reading it again.
            parsed.options.emplace_back(name, args[++a]);
        } else {
            return "option '" + name + "' needs a value";
        }
    }
    return "";
}

bool ParseWholeNumber(const std::string& text, long low, long high, long& value) {
    // Eighteen digits stay below 2^63, so number cannot overflow a 64-bit long.
    if (text.empty() || text.size() > 18) return false;
    long number = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        number = number * 10 + (ch - '0');
    }
    if (number < low || number > high) return false;
    value = number;
    return true;
}

bool ParseDecimal(const std::string& text, double low, double high, double& value) {
    if (text.empty()) return false;
    for (const char ch : text) {
        // strtod would take blanks, a sign, "nan", "inf" and hexadecimal as well.
        if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' ||
              ch == '+')) {
            return false;
        }
    }
    // Signs sort below '0': the loop lets them through for exponents such as 1e-3, not in front.
    if (text[0] < '0' && text[0] != '.') return false;
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(number)) return false;
    if (!(number >= low && number <= high)) return false;
    value = number;
    return true;
}

std::string BadValue(const std::string& option, const std::string& value,
                     const std::string& expected) {
    return "bad value '" + value + "' for " + option + ": " + expected;
}

}  // namespace cli
