// What the process sends with OutputDebugString, caught as a debugger
// would catch it: OutputDebugStringW raises DBG_PRINTEXCEPTION_WIDE_C on
// Windows 10 and later and DBG_PRINTEXCEPTION_C elsewhere (Wine 8 among
// them, which passes the text on in the ANSI code page), and a vectored
// exception handler that continues the program takes the text as received.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace zembrel::test {

// Records the debug output of every thread while it lives; one at a time.
class CDebugOutputCapture {
public:
    CDebugOutputCapture();
    ~CDebugOutputCapture();
    CDebugOutputCapture(const CDebugOutputCapture&) = delete;
    CDebugOutputCapture& operator=(const CDebugOutputCapture&) = delete;

    // Every string received so far, in order.
    std::vector<std::wstring> Lines() const;
    // The strings received that contain each of the parts.
    std::vector<std::wstring> LinesWith(std::initializer_list<const wchar_t*> parts) const;

private:
    static LONG CALLBACK OnException(EXCEPTION_POINTERS* pPointers);

    PVOID m_pHandler;
};

}  // namespace zembrel::test
