// The tool's command line: the table of commands with their options, read
// into each command's settings, and the help texts, the man page and the
// reference's option table made from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/exit_codes.h"

namespace zembrel::cli {

// Runs the command that args name (args[0] is the program's name).
ExitCode RunCommandLine(const std::vector<std::string>& args);

// The short help of --help (one page), and the help of one command
// ("convert"), or the whole help for "all" (a usage error for any other
// name).
std::string ShortHelpText();
std::string CommandHelpText(std::string_view command);
// What all of those, and the texts below, are made of.
struct HelpSections;
HelpSections AllSections();
// Made from the same tables: the man page zembrel.1, the option table of
// docs/command-line.md, and the bash completion script.
std::string ManPage();
std::string OptionsReference();
std::string BashCompletion();

}  // namespace zembrel::cli
