// Messages to the user on standard error, each on its own line and
// prefixed with the tool's name.
#pragma once

#include <string>
#include <string_view>

namespace zembrel::cli {

// text with every control character (C0, DEL, C1) and every byte that is
// not part of a UTF-8 character written as \xNN, so that a file name can
// neither move the cursor nor change the terminal's state.
std::string Printable(std::string_view text);

// Print text (made Printable) as "zembrel: warning: text" or
// "zembrel: error: text".
void PrintWarning(const std::string& text);
void PrintError(const std::string& text);

}  // namespace zembrel::cli
