// The manual page of the quorvel program, doc/quorvel.1, against what the built program
// says in --help: the same commands, options, query record members, exit statuses,
// usage forms and defaults; the version in its title line; and groff formats it without
// a warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_decoder.h"
#include "program_run.h"

namespace {

using Names = std::set<std::string>;

// The roff source of the page, one string per line.
std::vector<std::string> PageLines() {
    std::ifstream in(QUORVEL_MAN_PAGE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Roff text with its escaped minus signs, quotes and font changes made plain.
std::string Unescape(std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\\-", "-"},
                                   {"\\(lq", "\""},
                                   {"\\(rq", "\""},
                                   {"\\(dq", "\""},
                                   {"\\fB", ""},
                                   {"\\fI", ""},
                                   {"\\fR", ""},
                                   {"\\fP", ""},
                                   {"\\ ", " "}}) {
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    }
    return text;
}

// The terms (the first word of the line after ".TP", without its macro) of the section of
// the page with the given title.
Names PageTerms(const std::vector<std::string>& lines, const std::string& title) {
    Names terms;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(".SH ", 0) == 0) inside = lines[i] == ".SH " + title;
        if (!inside || lines[i] != ".TP" || i + 1 >= lines.size()) continue;
        std::istringstream words(Unescape(lines[i + 1]));
        std::string macro, term;
        words >> macro >> term;
        if (macro.rfind(".", 0) == 0 && !term.empty()) terms.insert(term);
    }
    return terms;
}

// Every first submatch of pattern in text.
Names Matches(const std::string& text, const std::string& pattern) {
    Names found;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// The paragraph of text that starts with start, up to the next empty line.
std::string Paragraph(const std::string& text, const std::string& start) {
    const size_t from = text.find("\n" + start);
    if (from == std::string::npos) return "";
    const size_t to = text.find("\n\n", from + 1);
    return text.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

class QuorvelManPage : public ::testing::Test {
  protected:
    void SetUp() override {
        const ProgramResult run = RunProgram(QUORVEL_EXE, {"--help"}, "", dir_.Directory());
        ASSERT_EQ(run.status, 0) << run.err;
        help_ = run.out;
        lines_ = PageLines();
        ASSERT_GT(lines_.size(), 20u) << QUORVEL_MAN_PAGE;
        for (const std::string& line : lines_) page_ += Unescape(line) + "\n";
    }

    TempDirectory dir_;
    std::string help_;
    std::vector<std::string> lines_;
    std::string page_;
};

TEST_F(QuorvelManPage, ListsWhatHelpLists) {
    // The sets read from --help, checked first so that an empty reading cannot pass.
    const Names commands = Matches(help_, "\n  quorvel ([a-z-]+)");
    const Names options = Matches(help_, "\\[(--[a-z-]+)[ \\]]");
    const Names statuses = Matches(Paragraph(help_, "Exit status:"), "(?:: |; )([0-9]+) ");
    const Names members = Matches(Paragraph(help_, "query:"), "\"([a-z_]+)\":");
    EXPECT_EQ(commands, (Names{"--help", "--version", "add", "backup", "check", "compare", "decode",
                               "follow", "list", "monitor", "query", "remove", "serve", "stats"}));
    EXPECT_EQ(options, (Names{"--batch",     "--explain", "--follow",
                              "--force",     "--listen",  "--max-body",
                              "--metadata",  "--name",    "--no-duplicate-check",
                              "--poll",      "--port",    "--queue",
                              "--recursive", "--remove",  "--step",
                              "--threshold", "--timeout", "--token-file",
                              "--top",       "--window",  "--workers"}));
    EXPECT_EQ(statuses, (Names{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(members.size(), 36u);

    EXPECT_EQ(PageTerms(lines_, "COMMANDS"), commands);
    EXPECT_EQ(PageTerms(lines_, "OPTIONS"), options);
    EXPECT_EQ(PageTerms(lines_, "\"EXIT STATUS\""), statuses);
    EXPECT_EQ(PageTerms(lines_, "OUTPUT"), members);
}

TEST_F(QuorvelManPage, QuotesUsageFormsDefaultsAndVersion) {
    // Every usage form ("  quorvel ..." up to its description) as a line of the page.
    std::istringstream help(help_);
    int forms = 0;
    for (std::string line; std::getline(help, line);) {
        if (line.rfind("  quorvel ", 0) != 0) continue;
        const std::string form = line.substr(2, line.find("   ", 2) - 2);
        EXPECT_NE(page_.find("\n" + form + "\n"), std::string::npos) << form;
        ++forms;
    }
    EXPECT_EQ(forms, 15);

    const Names defaults = Matches(help_, "(\\(default [0-9.]+\\))");
    EXPECT_EQ(defaults.size(), 9u);
    for (const std::string& text : defaults) EXPECT_NE(page_.find(text), std::string::npos) << text;

    EXPECT_EQ(lines_[0].rfind(".TH QUORVEL 1 ", 0), 0u) << lines_[0];
    EXPECT_NE(lines_[0].find("\"quorvel " QUORVEL_TOOL_VERSION "\""), std::string::npos)
        << lines_[0];
}

TEST_F(QuorvelManPage, FormatsWithoutWarnings) {
    const std::string command =
        std::string("'") + QUORVEL_GROFF + "' -man -Tutf8 -ww -z '" + QUORVEL_MAN_PAGE + "' 2>&1";
    FILE* groff = popen(command.c_str(), "r");
    ASSERT_NE(groff, nullptr);
    std::string warnings;
    for (int c; (c = std::fgetc(groff)) != EOF;) warnings += static_cast<char>(c);
    EXPECT_EQ(pclose(groff), 0);
    EXPECT_EQ(warnings, "");
}

}  // namespace
