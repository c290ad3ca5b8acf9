/*
 * Prints warnings and errors on standard error, with control characters and malformed UTF-8
 * spelled out as hex escapes. Printable walks the text and asks Utf8Length how many bytes to copy;
 * a 0 makes it escape one byte and try again at the next.
 */
#include "messages.h"

#include <cstdint>
#include <cstdio>

namespace zembrel::cli {
namespace {

// The length of the UTF-8 character at text[at], or 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF count
// as not).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    // C2 85 decodes to 0x85 and gives 0 here; Printable then writes \xC2, and \x85 after it, since
    // 85 cannot lead a character.
    if (value >= 0x80 && value <= 0x9F) return 0;  // C1 control characters
    return length;
}

void Print(const char* kind, const std::string& text) {
    std::fprintf(stderr, "zembrel: %s%s\n", kind, Printable(text).c_str());
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        const std::size_t length = Utf8Length(text, at);
        // Utf8Length gives 1 for ASCII control characters, so they are caught here.
        if (length == 0 || lead < 0x20 || lead == 0x7F) {
            // Backslash, x, two digits and the terminating zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
            out += escaped;
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

void PrintWarning(const std::string& text) { Print("warning: ", text); }
void PrintError(const std::string& text) { Print("error: ", text); }

}  // namespace zembrel::cli
