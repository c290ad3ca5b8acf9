// --help, the man page and docs/command-line.md name the same options: all
// three are made from the option tables, the reference's table by hand from
// zembrel_docs, so this test catches a reference left behind by a change.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command_line.h"

namespace zembrel::cli::test {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The text between the line that holds begin and the line that holds end.
std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
    const auto from = text.find(begin);
    if (from == std::string::npos) return {};
    const auto start = text.find('\n', from);
    const auto stop = text.find(end, start);
    if (start == std::string::npos || stop == std::string::npos) return {};
    return text.substr(start + 1, text.rfind('\n', stop) - start);
}

// The option names ("--quiet", "-q") that lines matching lineStart hold.
std::set<std::string> OptionNames(const std::string& text, const std::regex& lineStart) {
    std::set<std::string> names;
    std::istringstream lines(text);
    const std::regex name(R"((^|[^A-Za-z0-9-])(--?[a-z][a-z-]*))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch start;
        if (!std::regex_search(line, start, lineStart)) continue;
        // The names come before the option's help: up to the value name or the text.
        const std::string head = start.suffix();
        for (std::sregex_iterator it(head.begin(), head.end(), name), end; it != end; ++it) {
            names.insert((*it)[2]);
            const auto after = head.substr(static_cast<std::size_t>(it->position(2) + it->length(2)));
            if (after.rfind(", ", 0) != 0 && after.rfind("`, `", 0) != 0) break;
        }
    }
    return names;
}

// Roff as plain text: minus signs as "-", no font changes.
std::string Unroff(const std::string& text) {
    return std::regex_replace(std::regex_replace(text, std::regex(R"(\\-)"), "-"), std::regex(R"(\\f[BIR])"), "");
}

TEST(Reference, HelpManPageAndReferenceNameTheSameOptions) {
    const std::string help = Between(HelpText(), "Options:", "Exit codes:");
    const std::string man = Unroff(Between(ReadText(ZEMBREL_MAN_PAGE), ".SH OPTIONS", ".SH EXIT STATUS"));
    const std::string reference = ReadText(ZEMBREL_REFERENCE);
    const std::string table = Between(reference, "<!-- options:", "<!-- end of options -->");

    const std::set<std::string> fromHelp = OptionNames(help, std::regex(R"(^  (?=-))"));
    const std::set<std::string> fromMan = OptionNames(man, std::regex(R"(^(?=-))"));
    const std::set<std::string> fromReference = OptionNames(table, std::regex(R"(^\| `(?=-))"));
    EXPECT_GE(fromHelp.size(), 10u);
    EXPECT_TRUE(fromHelp.count("--quiet") && fromHelp.count("-q") && fromHelp.count("--version"));
    EXPECT_EQ(fromMan, fromHelp);
    EXPECT_EQ(fromReference, fromHelp);
    // The reference's table is the generated one, word for word.
    EXPECT_EQ(table, OptionsReference())
        << "docs/command-line.md: make its option table anew with "
           "'cmake --build --preset linux --target zembrel_reference'";
}

// The man page is what man shows: a page of section 1 with the sections a
// reader looks for, every command in its synopsis.
TEST(Reference, ManPageHasItsSectionsAndCommands) {
    const std::string man = ReadText(ZEMBREL_MAN_PAGE);
    EXPECT_EQ(man.rfind(".TH ZEMBREL 1 ", 0), 0u);
    for (const char* section : {".SH NAME\nzembrel \\- ", ".SH SYNOPSIS\n.B zembrel convert\n", ".B zembrel inspect\n",
                                ".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH EXIT STATUS\n"}) {
        EXPECT_NE(man.find(section), std::string::npos) << section;
    }
    // No line starts with a control character that is not a request.
    std::istringstream lines(man);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\.(TH|SH|SS|PP|TP|B|br)( |$))"))) << line;
    }
}

}  // namespace
}  // namespace zembrel::cli::test
