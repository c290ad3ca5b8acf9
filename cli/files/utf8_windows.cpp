/*
 * Converts by calling the system twice each way: once to measure, once to fill a string of that
 * size.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "files/utf8.h"

namespace zembrel::cli {

std::string ToUtf8(const std::wstring& text) {
    // The system call rejects a length of 0, so empty text returns here.
    if (text.empty()) return {};
    const int wideLength = static_cast<int>(text.size());
    // Given an explicit length, it counts no terminator: one U+00E9 measures 2 bytes.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int narrowLength = static_cast<int>(text.size());
    // With flags 0, malformed bytes become U+FFFD instead of failing the call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, result.data(), length);
    return result;
}

}  // namespace zembrel::cli
