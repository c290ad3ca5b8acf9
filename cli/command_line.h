// The tool's command line: the table of commands with their options, read
// into each command's settings, and the --help text made from it.
#pragma once

#include <string>
#include <vector>

#include "exit_codes.h"

namespace zembrel::cli {

// Runs the command that args name (args[0] is the program's name).
ExitCode RunCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();

}  // namespace zembrel::cli
