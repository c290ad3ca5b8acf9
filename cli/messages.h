// Messages to the user on standard error, each on its own line and
// prefixed with the tool's name.
#pragma once

#include <cstdio>
#include <string>

namespace zembrel::cli {

inline void PrintWarning(const std::string& text) {
    std::fprintf(stderr, "zembrel: warning: %s\n", text.c_str());
}

inline void PrintError(const std::string& text) {
    std::fprintf(stderr, "zembrel: error: %s\n", text.c_str());
}

}  // namespace zembrel::cli
