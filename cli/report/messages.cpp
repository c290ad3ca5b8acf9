/*
 * Makes text of unknown content fit for a terminal or for UTF-8 output, and writes messages to
 * standard error. Utf8Length judges the bytes at one position; ValidUtf8 and Printable walk their
 * input with it, step by the length it returns, and go on by one byte when it returns 0. Messages
 * pass through Printable on their way out.
 */
#include "report/messages.h"

#include <cstdint>
#include <cstdio>

namespace zembrel::cli {
namespace {

// The whole text is escaped here, so a line break inside it comes out as \x0A and the message
// stays on one line.
void Print(const char* kind, const std::string& text) {
    std::fprintf(stderr, "zembrel: %s%s\n", kind, Printable(text).c_str());
}

}  // namespace

// Needs at < text.size(), since the lead byte is read before the bounds check. decoded is left
// alone on failure.
std::size_t Utf8Length(std::string_view text, std::size_t at, char32_t* decoded) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
        if (decoded != nullptr) *decoded = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could begin nothing but overlong forms, so the range starts at 0xC2.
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
    // Indexed by length. E0 80 80 decodes to 0, below 0x800, and is refused; E2 82 AC gives 0x20AC
    // and passes.
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    if (decoded != nullptr) *decoded = value;
    return length;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            out += kReplacementCharacter;
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        char32_t c = 0;
        const std::size_t length = Utf8Length(text, at, &c);
        // C0, DEL and the C1 control characters (U+0080 to U+009F).
        if (length == 0 || lead < 0x20 || lead == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
            out += escaped;
            // One byte even for a two-byte C1 character: C2 85 gives \xC2, then the lone 85 fails
            // to decode and gives \x85.
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string CountText(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void PrintWarning(const std::string& text) { Print("warning: ", text); }
void PrintError(const std::string& text) { Print("error: ", text); }

}  // namespace zembrel::cli
