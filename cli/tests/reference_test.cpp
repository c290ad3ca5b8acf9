// The help texts, the man page and docs/command-line.md name the options of
// the option tables: the whole help, the man page and the reference every
// option, the short help the commands and the options more than one of them
// takes, in a page, and each command's help that command's options and
// examples. The reference's table is made by hand with zembrel_docs, so
// this test also catches a reference left behind by a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "options/command_line.h"
#include "options/option_table.h"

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

// The names of the options in the tables: of one command, or of all
// commands with the general options.
std::set<std::string> TableNames(const std::vector<OptionHelp>& options) {
    std::set<std::string> names;
    for (const OptionHelp& option : options) {
        names.insert(std::string(option.longName));
        if (!option.shortName.empty()) names.insert(std::string(option.shortName));
    }
    return names;
}
std::set<std::string> AllTableNames() {
    const HelpSections sections = AllSections();
    std::vector<OptionHelp> options(sections.generalOptions.begin(), sections.generalOptions.end());
    for (const Command& command : sections.commands) {
        options.insert(options.end(), command.options.begin(), command.options.end());
    }
    return TableNames(options);
}

std::size_t LineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Reference, HelpManPageAndReferenceNameTheSameOptions) {
    const std::string help = Between(CommandHelpText("all"), "Options:", "Exit codes:");
    const std::string man = Unroff(Between(ReadText(ZEMBREL_MAN_PAGE), ".SH OPTIONS", ".SH EXIT STATUS"));
    const std::string reference = ReadText(ZEMBREL_REFERENCE);
    const std::string table = Between(reference, "<!-- options:", "<!-- end of options -->");

    const std::set<std::string> fromHelp = OptionNames(help, std::regex(R"(^  (?=-))"));
    const std::set<std::string> fromMan = OptionNames(man, std::regex(R"(^(?=-))"));
    const std::set<std::string> fromReference = OptionNames(table, std::regex(R"(^\| `(?=-))"));
    EXPECT_GE(fromHelp.size(), 10u);
    EXPECT_EQ(fromHelp, AllTableNames());
    EXPECT_EQ(fromMan, fromHelp);
    EXPECT_EQ(fromReference, fromHelp);
    // The reference's table is the generated one, word for word.
    EXPECT_EQ(table, OptionsReference())
        << "docs/command-line.md: make its option table anew with "
           "'cmake --build --preset linux --target zembrel_reference'";
}

// The short help is one page (40 lines of 79 columns at most): a usage
// line and a summary for every command, the options that more than one
// command takes, the general options, and where the rest is.
TEST(Reference, ShortHelpIsAPageOfTheCommandsAndTheSharedOptions) {
    const std::string help = ShortHelpText();
    EXPECT_LE(LineCount(help), 40u) << help;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;

    const HelpSections sections = AllSections();
    std::map<std::string, int> takers;
    for (const Command& command : sections.commands) {
        SCOPED_TRACE(std::string(command.name));
        EXPECT_FALSE(command.summary.empty());
        EXPECT_NE(help.find("\n  zembrel " + std::string(command.name) + " [OPTIONS] " +
                            std::string(command.operands) + "\n"),
                  std::string::npos);
        EXPECT_NE(help.find("\n  " + std::string(command.name) + " "), std::string::npos);
        for (const OptionHelp& option : command.options) ++takers[std::string(option.longName)];
    }
    std::set<std::string> shared;
    for (const auto& [name, count] : takers) {
        if (count > 1) shared.insert(name);
    }
    for (const OptionHelp& option : sections.generalOptions) shared.insert(std::string(option.longName));
    std::set<std::string> listed = OptionNames(Between(help, "Options of more than one command", "A command's"),
                                               std::regex(R"(^  (?=-))"));
    std::erase_if(listed, [](const std::string& name) { return name.rfind("--", 0) != 0; });
    EXPECT_EQ(listed, shared);
    // Where the rest is, whichever way the lines are broken.
    const std::string oneLine = std::regex_replace(help, std::regex(R"(\s+)"), " ");
    for (const char* pointer : {"zembrel help COMMAND", "zembrel COMMAND --help", "zembrel help all", "man zembrel"}) {
        EXPECT_NE(oneLine.find(pointer), std::string::npos) << pointer;
    }
}

// Each command's help names its own options, every one of them, and no
// other command's; and shows the examples of it.
TEST(Reference, CommandHelpHasTheCommandsOptionsAndExamples) {
    const HelpSections sections = AllSections();
    for (const Command& command : sections.commands) {
        SCOPED_TRACE(std::string(command.name));
        const std::string help = CommandHelpText(command.name);
        EXPECT_EQ(help.rfind("Usage: zembrel " + std::string(command.name) + " ", 0), 0u) << help;
        // Its description, whose first words start the first line after the usage.
        std::string_view words = command.description;
        std::size_t end = 0;
        for (int word = 0; word < 5; ++word) end = words.find(' ', end + 1);
        EXPECT_NE(help.find("\n\n" + std::string(words.substr(0, end))), std::string::npos);
        std::set<std::string> wanted = TableNames(command.options);
        wanted.insert({"-h", "--help"});
        EXPECT_EQ(OptionNames(Between(help, "\nOptions:", "\nExamples:"), std::regex(R"(^  (?=-))")), wanted);
        std::size_t examples = 0;
        for (const auto& [line, what] : sections.examples) {
            const bool its = std::string_view(line).starts_with("zembrel " + std::string(command.name) + " ");
            EXPECT_EQ(help.find("\n  " + std::string(line) + "\n") != std::string::npos, its) << line;
            examples += its ? 1 : 0;
        }
        EXPECT_GE(examples, 1u) << "every command has an example";
    }
}

// The help texts as the tool prints them: --help and help give the short
// help; COMMAND --help and help COMMAND that command's; help all the whole.
TEST(Reference, TheToolPrintsEachHelpWhereAsked) {
    struct Asked {
        std::vector<std::string> args;
        std::string wanted;
    };
    const std::vector<Asked> cases = {
        {{"--help"}, ShortHelpText()},
        {{"-h"}, ShortHelpText()},
        {{"help"}, ShortHelpText()},
        {{"help", "all"}, CommandHelpText("all")},
        {{"help", "inspect"}, CommandHelpText("inspect")},
        {{"convert", "--help"}, CommandHelpText("convert")},
        {{"unwrap", "-q", "-h", "whatever"}, CommandHelpText("unwrap")},
        {{"--help", "unwrap"}, CommandHelpText("unwrap")},
    };
    for (const Asked& asked : cases) {
        std::vector<std::string> args{"zembrel"};
        args.insert(args.end(), asked.args.begin(), asked.args.end());
        SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
        testing::internal::CaptureStdout();
        EXPECT_EQ(RunCommandLine(args), kExitOk);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), asked.wanted);
    }
    EXPECT_NE(CommandHelpText("all"), ShortHelpText());
    EXPECT_NE(CommandHelpText("convert"), CommandHelpText("unwrap"));
    try {
        CommandHelpText("convrt");
        ADD_FAILURE() << "help on a command that does not exist";
    } catch (const ToolError& error) {
        EXPECT_EQ(error.Code(), kExitUsage);
    }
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
