// Writes what the build makes from the option tables, beside --help:
//   zembrel_docs man FILE          the man page zembrel.1
//   zembrel_docs options FILE      the option table of docs/command-line.md
//   zembrel_docs completion FILE   the bash completion script
// FILE "-" is standard output.
#include <fstream>
#include <iostream>
#include <string_view>

#include "command_line.h"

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
    } else {
        std::cerr << "usage: zembrel_docs man|options|completion FILE\n";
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
