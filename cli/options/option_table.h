// Commands and their options, each declared once with its help: the
// argument parser and every help text (the short page of --help, each
// command's own, the whole one and the man page) are made from these
// tables.
//
// Adding an option to a command is one entry in that command's table (in
// command_line.cpp): its names, the name of its value (or none for a
// flag), its help sentence, and what it sets in the command's settings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/exit_codes.h"

namespace zembrel::cli {

// Ends the run with exit code 2 and a hint to read --help.
[[noreturn]] void UsageError(const std::string& text);

// What UsageError throws; Text() is the error without the hint, for a
// command to point to its own help instead.
class UsageFault : public ToolError {
public:
    explicit UsageFault(const std::string& text);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// The value given to an option, as "--name=value" or as the next argument.
class OptionValue {
public:
    OptionValue(std::string_view option, std::string text) : m_option(option), m_text(std::move(text)) {}
    const std::string& Text() const { return m_text; }
    // The value as a whole number from low to high; a usage error otherwise.
    std::uint64_t Number(std::uint64_t low, std::uint64_t high) const;

private:
    std::string_view m_option;
    std::string m_text;
};

// What --help shows of an option.
struct OptionHelp {
    std::string_view shortName;  // "-q", or empty
    std::string_view longName;   // "--quiet"
    std::string_view valueName;  // "N" for an option with a value; empty for a flag
    std::string_view help;       // one or more sentences, wrapped by the help writer
};

// One option of a command whose settings are Settings.
template <class Settings>
struct Option {
    OptionHelp names;
    // Stores the option in the settings; a flag gets an empty value.
    std::function<void(Settings&, const OptionValue&)> apply;
};

// A command as the parser and the help writer see it.
struct Command {
    std::string_view name;         // "convert"
    std::string_view operands;     // "INPUT OUTPUT": the names it needs, in order
    std::string_view summary;      // what it does, for the short help's list of commands
    std::string_view description;  // the command's help; "\n\n" separates paragraphs
    std::vector<OptionHelp> options;
    // Parses the arguments after the command's name and runs it.
    std::function<ExitCode(std::span<const std::string> args)> run;
};

// The arguments after a command's name, split into options (with their
// values) and names. "--" ends the options; "-" is a name. "-h" or
// "--help" asks for the help text and ends the reading there.
class ArgumentReader {
public:
    ArgumentReader(std::string_view command, std::span<const std::string> args);
    // Moves to the next option, or collects names up to it; false at the end.
    bool NextOption();
    bool HelpAsked() const { return m_helpAsked; }
    // The option just reached, as written before any "=".
    const std::string& Option() const { return m_option; }
    // Its value: after "=", or else the next argument.
    OptionValue Value();
    // Refuses "--flag=value".
    void NoValue() const;
    [[noreturn]] void Unknown() const;
    std::vector<std::string> TakeNames() { return std::move(m_names); }

private:
    std::string_view m_command;
    std::span<const std::string> m_args;
    std::size_t m_next = 0;
    bool m_namesOnly = false;
    bool m_helpAsked = false;
    bool m_hasValue = false;
    std::string m_option;
    std::string m_value;
    std::vector<std::string> m_names;
};

// Refuses a count of names other than the command's operands, and empty names.
void CheckOperandCount(const Command& command, const std::vector<std::string>& names);

// A command made from a typed option table: run gets the settings that the
// options set, and the names, checked against operands; "--help" among its
// arguments calls showHelp with the command's name instead.
template <class Settings>
Command MakeCommand(std::string_view name, std::string_view operands, std::string_view summary,
                    std::string_view description, std::vector<Option<Settings>> options,
                    std::function<ExitCode(Settings&, std::vector<std::string>&)> run,
                    std::function<void(std::string_view command)> showHelp) {
    Command command{name, operands, summary, description, {}, {}};
    for (const auto& option : options) command.options.push_back(option.names);
    command.run = [command, options = std::move(options), run = std::move(run),
                   showHelp = std::move(showHelp)](std::span<const std::string> args) {
        Settings settings;
        ArgumentReader reader(command.name, args);
        while (reader.NextOption()) {
            const auto found = std::find_if(options.begin(), options.end(), [&](const auto& option) {
                return reader.Option() == option.names.longName ||
                       (!option.names.shortName.empty() && reader.Option() == option.names.shortName);
            });
            if (found == options.end()) reader.Unknown();
            if (found->names.valueName.empty()) {
                reader.NoValue();
                found->apply(settings, OptionValue(found->names.longName, {}));
            } else {
                found->apply(settings, reader.Value());
            }
        }
        if (reader.HelpAsked()) {
            showHelp(command.name);
            return kExitOk;
        }
        std::vector<std::string> names = reader.TakeNames();
        CheckOperandCount(command, names);
        return run(settings, names);
    };
    return command;
}

// What the help texts are made of: the introduction, the commands with
// their options, more sections, the general options, the exit codes, the
// examples (each under the command its line starts with), and where to read
// more.
struct HelpSections {
    std::string_view introduction;
    std::span<const Command> commands;
    std::span<const std::pair<std::string_view, std::string_view>> sections;  // title, text
    std::span<const OptionHelp> generalOptions;                              // --help, --version
    std::span<const std::pair<std::string_view, std::string_view>> exitCodes;  // "0", meaning
    std::span<const std::pair<std::string_view, std::string_view>> examples;   // command line, what it does
    std::string_view readMore;  // the short help's last lines: how to get the rest
};
// The short help, one page: the introduction, a usage line per command, the
// commands' summaries, the options that more than one command takes, the
// general options, and where to read more.
std::string FormatShortHelp(const HelpSections& sections);
// One command's help: its usage, its description, its options and its
// examples. Nullopt when sections has no command of that name.
std::optional<std::string> FormatCommandHelp(const HelpSections& sections, std::string_view name);
// The whole help: the introduction, a usage line per command, the
// commands' descriptions, more sections, the examples, the options of all
// commands and the exit codes; the same as the man page holds.
std::string FormatHelp(const HelpSections& sections);
// The same sections as a man page (roff), for section 1; summary is the
// line of its NAME section.
std::string FormatManPage(const HelpSections& sections, std::string_view version, std::string_view summary);
// The options of all commands as a Markdown table, for the command-line
// reference.
std::string FormatOptionsMarkdown(const HelpSections& sections);
// A bash completion script: the commands, and the options of each.
std::string FormatBashCompletion(const HelpSections& sections);

}  // namespace zembrel::cli
