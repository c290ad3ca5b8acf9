// UTF-8 <-> UTF-16 for the Windows build, whose file and console calls take
// UTF-16 while the tool keeps every text in UTF-8.
#pragma once

#include <string>

namespace zembrel::cli {

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

}  // namespace zembrel::cli
