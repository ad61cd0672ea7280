// Reading what the programs print in the tests that run them: the lines of an output,
// and the members of a one-line JSON object as text. Enough for the objects the
// programs write (no white space, strings without escaped quotes); not a JSON parser.
#ifndef QUORVEL_TESTS_JSON_LINES_H
#define QUORVEL_TESTS_JSON_LINES_H

#include <cmath>
#include <string>
#include <vector>

// The lines of text, each without its newline (a last line without one is left out).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The first member called name of a one-line JSON object at or after from, as its text:
// a string without its quotes, an object whole, anything else up to the next , } or ].
// Empty when there is none.
inline std::string Field(const std::string& line, const std::string& name, size_t from = 0) {
    const std::string key = "\"" + name + "\":";
    const size_t at = line.find(key, from);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    if (line[start] == '{') {
        int depth = 0;
        for (size_t i = start; i < line.size(); ++i) {
            depth += line[i] == '{' ? 1 : line[i] == '}' ? -1 : 0;
            if (depth == 0) return line.substr(start, i + 1 - start);
        }
    }
    return line.substr(start, line.find_first_of(",}]", start) - start);
}

// How many times part occurs in text (overlapping occurrences counted).
inline size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A numeric member, NaN when there is none.
inline double Number(const std::string& line, const std::string& name) {
    const std::string text = Field(line, name);
    return text.empty() ? NAN : std::stod(text);
}

#endif
