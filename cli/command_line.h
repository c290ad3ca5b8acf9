// The tool's command line: the table of commands with their options, read
// into each command's settings, and the --help text, the man page and the
// reference's option table made from it.
#pragma once

#include <string>
#include <vector>

#include "exit_codes.h"

namespace zembrel::cli {

// Runs the command that args name (args[0] is the program's name).
ExitCode RunCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();
// Made from the same tables: the man page zembrel.1, the option table of
// docs/command-line.md, and the bash completion script.
std::string ManPage();
std::string OptionsReference();
std::string BashCompletion();

}  // namespace zembrel::cli
