// The command-line reader and the help writer behind the option tables.
#include "options/option_table.h"

#include <charconv>

namespace zembrel::cli {
namespace {

// Counted in bytes, since Wrap adds up size() of words, so a non-ASCII character uses more than
// one column of it.
constexpr std::size_t kHelpWidth = 79;

// text wrapped into lines of at most kHelpWidth columns: the first line
// starts with first (already indent wide, or wider, then on its own line),
// the others with indent spaces. "\n\n" in text starts a new paragraph.
std::string Wrap(std::string_view first, std::size_t indent, std::string_view text) {
    // Text is split into words and refilled, so a single line break in it counts as a space and
    // runs of spaces shrink to one. The result ends in a line break, which lets callers append one
    // Wrap after another.
    std::string out(first);
    // At least one space must remain between first and the text. "  -o, --output FILE" is 19
    // characters: at indent 20 it is padded by one space, at indent 18 the text starts on the next
    // line. The test also keeps the subtraction in the other branch from wrapping below zero; an
    // empty first with indent 0 goes there and adds nothing.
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
        // Has to come before the skipping of blanks below, which would otherwise swallow both line
        // breaks one at a time. Of three breaks in a row, the third is skipped as a blank.
        if (text.compare(at, 2, "\n\n") == 0) {
            out += "\n\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
            at += 2;
            continue;
        }
        if (text[at] == ' ' || text[at] == '\n') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space before the word: at column 70 a word of 8 still fits (79), one of 9
        // moves down. A word too long for any line is not split; lineEmpty lets it stand alone and
        // run past the width, without an empty line before it.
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

// Gives "-o, --output FILE"; the short name and the value name are left out when empty.
std::string OptionNames(const OptionHelp& option) {
    std::string names;
    if (!option.shortName.empty()) names = std::string(option.shortName) + ", ";
    names += option.longName;
    if (!option.valueName.empty()) names += " " + std::string(option.valueName);
    return names;
}

// The options of all commands in the order of the tables. An option that
// several commands share with the same help is listed once, with the names
// of all of them ("convert, inspect").
std::vector<std::pair<OptionHelp, std::string>> ListedOptions(const HelpSections& sections) {
    std::vector<std::pair<OptionHelp, std::string>> listed;
    for (const Command& command : sections.commands) {
        for (const OptionHelp& option : command.options) {
            // Both long name and help must match, so an option whose help differs between commands
            // gets an entry for each wording. The short name and value name shown are those of the
            // first command that has it.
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
    return listed;
}

// The usage of a command after "zembrel NAME": each option in brackets,
// then the operands.
std::string UsageLine(const Command& command) {
    std::string line;
    // The brackets hold the long name and its value, as in "[--output FILE] ". The space after
    // each bracket separates it from the next one or from the operands; Wrap may also break a line
    // inside a bracket, at the space before the value.
    for (const OptionHelp& option : command.options) {
        line += "[" + std::string(option.longName);
        if (!option.valueName.empty()) line += " " + std::string(option.valueName);
        line += "] ";
    }
    return line + std::string(command.operands);
}

// text with its line breaks joined into one line, paragraphs ("\n\n")
// apart: the help's texts keep hard breaks only where a paragraph ends.
std::vector<std::string> Paragraphs(std::string_view text) {
    // Starts with one open paragraph, so that back() is valid from the first character on.
    std::vector<std::string> paragraphs(1);
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 2, "\n\n") == 0) {
            paragraphs.emplace_back();
            // Steps over the second line break; the loop's own step takes the first.
            ++at;
        } else if (text[at] == '\n') {
            // A break at the start of a paragraph adds no space, so a third line break in a row
            // leaves no leading blank.
            if (!paragraphs.back().empty()) paragraphs.back() += ' ';
        } else {
            paragraphs.back() += text[at];
        }
    }
    // Blanks left by a final line break are trimmed first; then trailing paragraphs that are empty
    // are dropped. Empty text therefore gives an empty list, not one empty paragraph.
    for (std::string& paragraph : paragraphs) {
        while (!paragraph.empty() && paragraph.back() == ' ') paragraph.pop_back();
    }
    while (!paragraphs.empty() && paragraphs.back().empty()) paragraphs.pop_back();
    return paragraphs;
}

// text as roff: backslashes and minus signs escaped, and a line that would
// start with a control character ('.' or '\'') made plain text.
std::string Roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // "\&" prints nothing but keeps the dot or quote from being the line's first character, where
    // roff would read a request. Just the start of text is tested, so text is expected to be a
    // single output line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Names in bold and the value in italics. The font changes are added after Roff has run on the
// parts, since Roff would escape their backslashes.
std::string RoffOptionNames(const OptionHelp& option) {
    std::string names;
    if (!option.shortName.empty()) names = "\\fB" + Roff(option.shortName) + "\\fR, ";
    names += "\\fB" + Roff(option.longName) + "\\fR";
    if (!option.valueName.empty()) names += " \\fI" + Roff(option.valueName) + "\\fR";
    return names;
}

// text for a Markdown table cell: "|" escaped.
std::string MarkdownCell(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// The base class gets the message with the pointer to --help added, while m_text keeps the bare
// text.
UsageFault::UsageFault(const std::string& text)
    : ToolError(kExitUsage, text + "; run 'zembrel --help' for usage"), m_text(text) {}

// Never returns. Number, Value and CheckOperandCount rely on this: the code after a failed check
// would otherwise go on with bad input.
void UsageError(const std::string& text) { throw UsageFault(text); }

// Both bounds are allowed values. from_chars takes no sign, leading space or base prefix, and
// reports overflow as an error.
std::uint64_t OptionValue::Number(std::uint64_t low, std::uint64_t high) const {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(m_text.data(), m_text.data() + m_text.size(), value);
    // The end test refuses text with anything after the digits: "8x" parses as 8 but stops at the
    // x. Empty text fails through error.
    if (error != std::errc{} || end != m_text.data() + m_text.size() || value < low || value > high) {
        UsageError(std::string(m_option) + " needs a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + m_text + "'");
    }
    return value;
}

ArgumentReader::ArgumentReader(std::string_view command, std::span<const std::string> args)
    : m_command(command), m_args(args) {}

// Moves to the next option and returns true with m_option, m_hasValue and m_value set for it;
// plain names met on the way are collected in m_names. False means either that the arguments are
// used up or that help was asked for, which m_helpAsked tells apart. After help the remaining
// arguments stay unread, so m_names may be incomplete then.
bool ArgumentReader::NextOption() {
    while (m_next < m_args.size()) {
        const std::string& arg = m_args[m_next++];
        // The first "--" is dropped and makes names of all that follows, even of a second "--".
        if (!m_namesOnly && arg == "--") {
            // A lone "-" fails the size test below and is kept as a name, the one for standard
            // input or output.
            m_namesOnly = true;
        } else if (!m_namesOnly && arg.size() > 1 && arg[0] == '-') {
            // "--level=3" becomes option "--level" with value "3". Without "=", find gives npos
            // and substr takes the whole argument. "--level=" has a value, an empty one, which
            // m_hasValue keeps distinct from none. Short options are not split up: "-ab" is one
            // option.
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

// Takes the part after "=" or else uses up the next argument, even one that starts with "-". Call
// it once for an option that takes a value: without the call, a separate value would be read by
// NextOption as a name or option, and a second call would take a further argument.
OptionValue ArgumentReader::Value() {
    if (m_hasValue) return {m_option, m_value};
    if (m_next >= m_args.size()) UsageError(m_option + " needs a value");
    return {m_option, m_args[m_next++]};
}

// Catches a value attached with "=". A separate word after such an option is left for NextOption
// to read.
void ArgumentReader::NoValue() const {
    if (m_hasValue) UsageError(m_option + " takes no value");
}

void ArgumentReader::Unknown() const { UsageError(std::string(m_command) + " has no option " + m_option); }

// The operands text is the rule itself: "INPUT OUTPUT" asks for exactly two names. There are no
// optional operands.
void CheckOperandCount(const Command& command, const std::vector<std::string>& names) {
    std::vector<std::string_view> operands;
    for (std::size_t at = 0; at < command.operands.size();) {
        // find gives npos for the last word; min turns that into the text's end, and at then lands
        // past it and ends the loop.
        const std::size_t space = std::min(command.operands.find(' ', at), command.operands.size());
        operands.push_back(command.operands.substr(at, space - at));
        at = space + 1;
    }
    // With the right count, each name is still checked for being empty, as from an unset shell
    // variable in quotes.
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
        // Joins as "A", "A and B" or "A, B and C". With two operands and one name the message
        // reads "convert needs INPUT and OUTPUT (got 1 name)".
        if (i != 0) wanted += i + 1 == operands.size() ? " and " : ", ";
        wanted += operands[i];
    }
    UsageError(std::string(command.name) + " needs " + (operands.size() == 1 ? "one " : "") + wanted + " (got " +
               std::to_string(names.size()) + " name" + (names.size() == 1 ? "" : "s") + ")");
}

std::string FormatShortHelp(const HelpSections& sections) {
    std::string out(sections.introduction);
    out += "\nUsage:\n";
    for (const Command& command : sections.commands) {
        out += "  zembrel " + std::string(command.name) + (command.options.empty() ? " " : " [OPTIONS] ") +
               std::string(command.operands) + "\n";
    }
    out += "  zembrel help [COMMAND | all]\n  zembrel --help | --version\n\nCommands:\n";
    for (const Command& command : sections.commands) {
        // Two spaces and a name of up to 9 characters fit before column 12; after a longer name
        // the summary starts on its own line.
        out += Wrap("  " + std::string(command.name), 12, command.summary);
    }
    // An option by its long name, with the commands that take it, for those
    // that more than one command takes; what each does there is in the
    // command's own help, which may say it differently.
    std::vector<std::pair<OptionHelp, std::string>> shared;
    for (const Command& command : sections.commands) {
        for (const OptionHelp& option : command.options) {
            // Compares long names alone, unlike ListedOptions, because the help text is not
            // printed here.
            const auto same = std::find_if(shared.begin(), shared.end(), [&](const auto& entry) {
                return entry.first.longName == option.longName;
            });
            if (same != shared.end()) {
                same->second += ", " + std::string(command.name);
            } else {
                shared.emplace_back(option, std::string(command.name));
            }
        }
    }
    // The string holds command names joined by ", ", so a comma means at least two commands. This
    // needs command names without commas.
    std::erase_if(shared, [](const auto& entry) { return entry.second.find(',') == std::string::npos; });
    out += "\nOptions of more than one command (what each does there: zembrel help COMMAND):\n";
    for (const auto& [option, commands] : shared) out += Wrap("  " + OptionNames(option), 22, commands);
    for (const OptionHelp& option : sections.generalOptions) {
        out += Wrap("  " + OptionNames(option), 22, option.help);
    }
    return out + "\n" + Wrap("", 0, sections.readMore);
}

// An unknown name gives nullopt, leaving the error to the caller.
std::optional<std::string> FormatCommandHelp(const HelpSections& sections, std::string_view name) {
    const auto command = std::find_if(sections.commands.begin(), sections.commands.end(),
                                      [&](const Command& known) { return known.name == name; });
    if (command == sections.commands.end()) return std::nullopt;
    const std::string start = "Usage: zembrel " + std::string(command->name);
    // The indent is one more than the start, so further usage lines align under the first option:
    // 23 for "Usage: zembrel convert", which has 22 characters.
    std::string out = Wrap(start, start.size() + 1, UsageLine(*command));
    out += "\n" + Wrap("", 0, command->description);
    out += "\nOptions:\n";
    for (const OptionHelp& option : command->options) out += Wrap("  " + OptionNames(option), 20, option.help);
    // Written by hand because NextOption handles help itself, for whichever command is being read.
    out += Wrap("  -h, --help", 20, "this text");
    // The trailing space makes the whole command name match, so that a command does not pick up
    // examples of another whose name begins with its own.
    const std::string prefix = "zembrel " + std::string(command->name) + " ";
    bool anyExample = false;
    for (const auto& [line, what] : sections.examples) {
        if (!line.starts_with(prefix)) continue;
        // The heading waits for the first matching example, so a command without examples gets no
        // empty section.
        if (!anyExample) out += "\nExamples:\n";
        anyExample = true;
        out += "  " + std::string(line) + "\n" + Wrap("", 6, what);
    }
    out += "\nFiles, exit codes and the other commands: zembrel help all (or man zembrel).\n";
    return out;
}

// Unlike the short help, this prints full descriptions and usages, and lists options through
// ListedOptions with their commands in front of the help.
std::string FormatHelp(const HelpSections& sections) {
    std::string out(sections.introduction);
    out += "\nUsage:\n";
    for (const Command& command : sections.commands) {
        const std::string start = "  zembrel " + std::string(command.name);
        out += Wrap(start, start.size() + 1, UsageLine(command));
    }
    out += "  zembrel help [COMMAND | all]\n  zembrel --help | --version\n\nCommands:\n";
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
    for (const auto& [option, commands] : ListedOptions(sections)) {
        out += Wrap("  " + OptionNames(option), 18, commands + ": " + std::string(option.help));
    }
    for (const OptionHelp& option : sections.generalOptions) {
        out += Wrap("  " + OptionNames(option), 18, option.help);
    }
    out += "\nExit codes:\n";
    for (const auto& [code, meaning] : sections.exitCodes) {
        out += Wrap("  " + std::string(code), 9, meaning);
    }
    return out;
}

// Roff requests count only at the start of a line, so each piece added here ends with a line
// break. Texts from the tables pass through Roff; the markup around them is written already
// escaped.
std::string FormatManPage(const HelpSections& sections, std::string_view version, std::string_view summary) {
    std::string out = ".TH ZEMBREL 1 \"\" \"zembrel " + Roff(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\nzembrel \\- " + Roff(summary) + "\n.SH SYNOPSIS\n";
    for (const Command& command : sections.commands) {
        // .br ends the output line; without it roff would fill the synopses of several commands
        // into one paragraph.
        out += ".B zembrel " + Roff(command.name) + "\n" + Roff(UsageLine(command)) + "\n.br\n";
    }
    out += ".B zembrel help\n[\\fICOMMAND\\fR | \\fBall\\fR]\n.br\n";
    out += ".B zembrel\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n.SH DESCRIPTION\n";
    const auto paragraphs = [&](std::string_view text) {
        bool first = true;
        for (const std::string& paragraph : Paragraphs(text)) {
            // .PP goes between paragraphs only, as the heading before the first one already starts
            // a paragraph.
            if (!first) out += ".PP\n";
            out += Roff(paragraph) + "\n";
            first = false;
        }
    };
    paragraphs(sections.introduction);
    for (const Command& command : sections.commands) {
        out += ".SS " + Roff(command.name) + "\n";
        paragraphs(command.description);
    }
    for (const auto& [title, text] : sections.sections) {
        std::string upper(title);
        // Changes ASCII letters alone, independent of the locale, and leaves the bytes of other
        // characters as they are.
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        out += ".SH " + Roff(upper) + "\n";
        paragraphs(text);
    }
    out += ".SH OPTIONS\n";
    for (const auto& [option, commands] : ListedOptions(sections)) {
        // .TP takes the next line as the tag and what follows as its indented text, so names and
        // help must stay on separate lines in this order.
        out += ".TP\n" + RoffOptionNames(option) + "\n" + Roff(commands + ": " + std::string(option.help)) + "\n";
    }
    for (const OptionHelp& option : sections.generalOptions) {
        out += ".TP\n" + RoffOptionNames(option) + "\n" + Roff(option.help) + "\n";
    }
    out += ".SH EXIT STATUS\n";
    for (const auto& [code, meaning] : sections.exitCodes) {
        out += ".TP\n.B " + Roff(code) + "\n" + Roff(meaning) + "\n";
    }
    if (!sections.examples.empty()) {
        out += ".SH EXAMPLES\n";
        for (const auto& [line, what] : sections.examples) {
            out += ".TP\n.B " + Roff(line) + "\n" + Roff(what) + "\n";
        }
    }
    return out;
}

std::string FormatOptionsMarkdown(const HelpSections& sections) {
    std::string out = "| option | commands | what it does |\n|---|---|---|\n";
    const auto row = [&](const OptionHelp& option, std::string_view commands) {
        // Each name gets its own code span, as in `-o`, `--output FILE`; the closing backquote is
        // added with the row.
        std::string names = "`";
        if (!option.shortName.empty()) names += std::string(option.shortName) + "`, `";
        names += std::string(option.longName);
        if (!option.valueName.empty()) names += " " + std::string(option.valueName);
        out += "| " + names + "` | " + std::string(commands) + " | " + MarkdownCell(option.help) + " |\n";
    };
    for (const auto& [option, commands] : ListedOptions(sections)) row(option, commands);
    // General options belong to no single command, so their middle cell stays empty.
    for (const OptionHelp& option : sections.generalOptions) row(option, "");
    return out;
}

std::string FormatBashCompletion(const HelpSections& sections) {
    std::string out =
        "# bash completion for zembrel: its commands, and each command's options.\n"
        "_zembrel() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]} options=\n"
        "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "    COMPREPLY=($(compgen -W '";
    // Kept with a space after each name, so that "help " here and "all" in the topic list can be
    // appended directly. The lists stand in single quotes in the script, so names must not contain
    // one.
    std::string commandNames;
    for (const Command& command : sections.commands) commandNames += std::string(command.name) + " ";
    out += commandNames + "help ";
    for (const OptionHelp& option : sections.generalOptions) out += std::string(option.longName) + " ";
    // Removes the space left after the last word.
    out.pop_back();
    out += "' -- \"$cur\"))\n    return\n  fi\n  case ${COMP_WORDS[1]} in\n";
    // "zembrel help TOPIC": a command, or all of it.
    out += "    help | --help | -h)\n      [ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W '" + commandNames +
           "all' -- \"$cur\"))\n      return ;;\n";
    // One case branch per command, setting the words offered once the current word starts with
    // "-". For an unknown command no branch matches and options stays empty, so nothing is offered
    // there.
    for (const Command& command : sections.commands) {
        std::string names = "--help";
        for (const OptionHelp& option : command.options) {
            names += " " + std::string(option.longName);
            if (!option.shortName.empty()) names += " " + std::string(option.shortName);
        }
        out += "    " + std::string(command.name) + ") options='" + names + "' ;;\n";
    }
    // A word that does not start with "-" is completed as a file name, whether it is an operand or
    // an option's value. "-o filenames" has bash treat the results as files, for example adding a
    // slash to directories.
    out +=
        "  esac\n"
        "  if [[ $cur == -* ]]; then\n"
        "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "  else\n"
        "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
        "  fi\n"
        "}\n"
        "complete -o filenames -F _zembrel zembrel\n";
    return out;
}

}  // namespace zembrel::cli
