// The command-line reader and the help writer behind the option tables.
#include "option_table.h"

#include <charconv>

namespace zembrel::cli {
namespace {

constexpr std::size_t kHelpWidth = 79;

// text wrapped into lines of at most kHelpWidth columns: the first line
// starts with first (already indent wide, or wider, then on its own line),
// the others with indent spaces. "\n\n" in text starts a new paragraph.
std::string Wrap(std::string_view first, std::size_t indent, std::string_view text) {
    std::string out(first);
    // At least one space has to part first from the text. With indent 18, a 17-column "
    // --max-offset MS" gets one space and stays on the line; 18 columns or more push the text to
    // the next line.
    if (!out.empty() && out.size() >= indent) {
        out += '\n';
        out += std::string(indent, ' ');
    } else {
        out += std::string(indent - out.size(), ' ');
    }
    std::size_t column = indent;
    bool lineEmpty = true;
    std::size_t at = 0;
    while (at < text.size()) {
        // Tested before the single blanks below, which would otherwise swallow both line breaks
        // and lose the paragraph.
        if (text.compare(at, 2, "\n\n") == 0) {
            out += "\n\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
            at += 2;
            continue;
        }
        // Blanks are dropped here and one space is put back before a word that is not the first on
        // its line, so runs of them collapse and a lone line break counts as a space.
        if (text[at] == ' ' || text[at] == '\n') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space before the word. At column 70 a word of 8 ends at 79 and fits; one of
        // 9 moves to the next line. Words are not split.
        if (!lineEmpty && column + 1 + word.size() > kHelpWidth) {
            out += '\n' + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
        at = end;
    }
    return out + '\n';
}

// Gives, for instance, "-q, --quiet" or "--timing MODE".
std::string OptionNames(const OptionHelp& option) {
    std::string names;
    if (!option.shortName.empty()) names = std::string(option.shortName) + ", ";
    names += option.longName;
    if (!option.valueName.empty()) names += " " + std::string(option.valueName);
    return names;
}

}  // namespace

// Does not return: callers such as Number and Value rely on the throw and have no path for a bad
// argument after it.
void UsageError(const std::string& text) {
    throw ToolError(kExitUsage, text + "; run 'zembrel --help' for usage");
}

std::uint64_t OptionValue::Number(std::uint64_t low, std::uint64_t high) const {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(m_text.data(), m_text.data() + m_text.size(), value);
    // The whole text has to be digits: "12x" stops before its end, while an empty text, "-1" and a
    // value beyond 64 bits set error. The message gives the range, so low and high should be the
    // real limits.
    if (error != std::errc{} || end != m_text.data() + m_text.size() || value < low || value > high) {
        UsageError(std::string(m_option) + " needs a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + m_text + "'");
    }
    return value;
}

ArgumentReader::ArgumentReader(std::string_view command, std::span<const std::string> args)
    : m_command(command), m_args(args) {}

// Names met on the way to the next option are collected, so names and options may be mixed in any
// order. False means the end of the arguments or a request for help; m_helpAsked tells the two
// apart.
bool ArgumentReader::NextOption() {
    while (m_next < m_args.size()) {
        const std::string& arg = m_args[m_next++];
        if (!m_namesOnly && arg == "--") {
            // From here on everything is a name, even "-q"; the "--" itself is dropped.
            m_namesOnly = true;
        } else if (!m_namesOnly && arg.size() > 1 && arg[0] == '-') {
            // "--max-offset=5" splits into "--max-offset" and "5". "--plot=" has a value, an empty
            // one, which m_hasValue keeps apart from no value at all. A lone "-" never gets here:
            // it is a name.
            const auto equals = arg.find('=');
            m_option = arg.substr(0, equals);
            m_hasValue = equals != std::string::npos;
            m_value = m_hasValue ? arg.substr(equals + 1) : std::string();
            if (m_option == "-h" || m_option == "--help") {
                m_helpAsked = true;
                return false;
            }
            return true;
        } else {
            m_names.push_back(arg);
        }
    }
    return false;
}

OptionValue ArgumentReader::Value() {
    if (m_hasValue) return {m_option, m_value};
    if (m_next >= m_args.size()) UsageError(m_option + " needs a value");
    // Takes the next argument whatever it looks like, even one that starts with '-', and moves
    // past it, so that NextOption does not see it again. Call it once per option.
    return {m_option, m_args[m_next++]};
}

void ArgumentReader::NoValue() const {
    // Refuses "--quiet=1", whose value would otherwise be ignored silently.
    if (m_hasValue) UsageError(m_option + " takes no value");
}

void ArgumentReader::Unknown() const { UsageError(std::string(m_command) + " has no option " + m_option); }

void CheckOperandCount(const Command& command, const std::vector<std::string>& names) {
    std::vector<std::string_view> operands;
    for (std::size_t at = 0; at < command.operands.size();) {
        // Without a further space, find gives npos and min turns it into the end of the text.
        // "INPUT OUTPUT" is cut at 5, then at 12; at becomes 13 and the loop ends.
        const std::size_t space = std::min(command.operands.find(' ', at), command.operands.size());
        operands.push_back(command.operands.substr(at, space - at));
        at = space + 1;
    }
    if (names.size() == operands.size()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty()) {
                UsageError(std::string(command.name) + ": " + std::string(operands[i]) +
                           " is an empty name; name a file, or '-' for standard " +
                           (operands[i] == "OUTPUT" ? "output" : "input"));
            }
        }
        return;
    }
    std::string wanted;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        // Three operands read "A, B and C", two "A and B".
        if (i != 0) wanted += i + 1 == operands.size() ? " and " : ", ";
        wanted += operands[i];
    }
    UsageError(std::string(command.name) + " needs " + (operands.size() == 1 ? "one " : "") + wanted + " (got " +
               std::to_string(names.size()) + " name" + (names.size() == 1 ? "" : "s") + ")");
}

std::string FormatHelp(const HelpSections& sections) {
    std::string out(sections.introduction);
    out += "\nUsage:\n";
    for (const Command& command : sections.commands) {
        const std::string start = "  zembrel " + std::string(command.name);
        std::string line;
        for (const OptionHelp& option : command.options) {
            line += "[" + std::string(option.longName);
            if (!option.valueName.empty()) line += " " + std::string(option.valueName);
            line += "] ";
        }
        // The operands come after the options, whose last "] " already supplied the space.
        line += command.operands;
        out += Wrap(start, start.size() + 1, line);
    }
    out += "  zembrel --help | --version\n\nCommands:\n";
    for (const Command& command : sections.commands) {
        out += Wrap("  " + std::string(command.name), 12, command.description);
    }
    for (const auto& [title, text] : sections.sections) {
        out += "\n" + std::string(title) + ":\n" + Wrap("", 2, text);
    }
    if (!sections.examples.empty()) {
        out += "\nExamples:\n";
        for (const auto& [line, what] : sections.examples) {
            out += "  " + std::string(line) + "\n" + Wrap("", 6, what);
        }
    }
    out += "\nOptions:\n";
    // An option that several commands share with the same help is listed
    // once, with the names of all of them.
    std::vector<std::pair<OptionHelp, std::string>> listed;
    for (const Command& command : sections.commands) {
        for (const OptionHelp& option : command.options) {
            // Name and help must both match. The same option with another help text gets an entry
            // of its own, since one text would be wrong for one of the commands.
            const auto same = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) {
                return entry.first.longName == option.longName && entry.first.help == option.help;
            });
            if (same != listed.end()) {
                same->second += ", " + std::string(command.name);
            } else {
                listed.emplace_back(option, std::string(command.name));
            }
        }
    }
    for (const auto& [option, commands] : listed) {
        out += Wrap("  " + OptionNames(option), 18, commands + ": " + std::string(option.help));
    }
    for (const OptionHelp& option : sections.generalOptions) {
        out += Wrap("  " + OptionNames(option), 18, option.help);
    }
    out += "\nExit codes:\n";
    for (const auto& [code, meaning] : sections.exitCodes) {
        // Codes are text, as "128+N" is no number; with its two leading spaces it takes 7 columns
        // and still fits before column 9.
        out += Wrap("  " + std::string(code), 9, meaning);
    }
    return out;
}

}  // namespace zembrel::cli
