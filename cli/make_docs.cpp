// Writes what the build makes from the option tables, beside --help:
//   zembrel_docs man FILE          the man page zembrel.1
//   zembrel_docs options FILE      the option table of docs/command-line.md
//   zembrel_docs completion FILE   the bash completion script
//   zembrel_docs reference FILE    FILE (docs/command-line.md) with the
//                                  option table between its markers made anew
// FILE "-" is standard output.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "options/command_line.h"

int main(int argc, char** argv) {
    using namespace zembrel::cli;
    const std::string_view what = argc == 3 ? argv[1] : "";
    std::string text;
    if (what == "man") {
        text = ManPage();
    } else if (what == "options") {
        text = OptionsReference();
    } else if (what == "completion") {
        text = BashCompletion();
    } else if (what == "reference") {
        // The lines between the one that starts "<!-- options:" and the one
        // that starts "<!-- end of options -->" are the table.
        std::ifstream in(argv[2], std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        const std::string document = old.str();
        const auto begin = document.find("\n<!-- options:");
        const auto tableStart = begin == std::string::npos ? begin : document.find('\n', begin + 1);
        const auto end = tableStart == std::string::npos ? tableStart : document.find("\n<!-- end of options -->", tableStart);
        if (!in || end == std::string::npos) {
            std::cerr << "zembrel_docs: " << argv[2] << " has no option markers\n";
            return 1;
        }
        text = document.substr(0, tableStart + 1) + OptionsReference() + document.substr(end + 1);
    } else {
        std::cerr << "usage: zembrel_docs man|options|completion|reference FILE\n";
        return 2;
    }
    if (std::string_view(argv[2]) == "-") {
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        std::cerr << "zembrel_docs: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
