// Messages to the user on standard error, each on its own line and
// prefixed with the tool's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zembrel::cli {

// text with every control character (C0, DEL, C1) and every byte that is
// not part of a UTF-8 character written as \xNN, so that a file name can
// neither move the cursor nor change the terminal's state.
std::string Printable(std::string_view text);

// The length of the UTF-8 character at text[at] (and its value in decoded,
// when given), or 0 when the bytes there are not one: overlong forms,
// surrogates and values above U+10FFFF count as not.
std::size_t Utf8Length(std::string_view text, std::size_t at, char32_t* decoded = nullptr);

// U+FFFD in UTF-8: what stands for a byte that is not part of a character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// text as valid UTF-8: every byte that is not part of a UTF-8 character
// replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// For a warning or a summary line: "N packets" with the right plural.
std::string CountText(std::uint64_t count, const char* one, const char* many);

// Print text (made Printable) as "zembrel: warning: text" or
// "zembrel: error: text".
void PrintWarning(const std::string& text);
void PrintError(const std::string& text);

}  // namespace zembrel::cli
