/*
 * Collects the process's debug strings in one global list, g_Lines, which g_Mutex guards. The
 * constructor installs OnException and empties the list, the handler appends to it on whichever
 * thread raised the exception, and Lines and LinesWith hand out copies. Because the list is
 * global, a second capture would empty the first one's lines.
 */
#include "debug_output.h"

#include <mutex>

namespace zembrel::test {
namespace {

std::mutex g_Mutex;
std::vector<std::wstring> g_Lines;

std::wstring FromAnsi(const char* pText, ULONG_PTR cch) {
    // The length includes the closing null.
    const int cchIn = cch > 0 ? static_cast<int>(cch - 1) : 0;
    std::wstring text(static_cast<size_t>(cchIn), L'\0');
    // A code page character takes at least one byte per UTF-16 unit, so cchIn units are enough
    // room. Empty or failed conversion returns 0 and gives an empty string.
    const int cchOut = MultiByteToWideChar(CP_ACP, 0, pText, cchIn, text.data(), cchIn);
    text.resize(static_cast<size_t>(cchOut > 0 ? cchOut : 0));
    return text;
}

}  // namespace

CDebugOutputCapture::CDebugOutputCapture() : m_pHandler(AddVectoredExceptionHandler(1, OnException)) {
    const std::lock_guard<std::mutex> lock(g_Mutex);
    g_Lines.clear();
}

CDebugOutputCapture::~CDebugOutputCapture() {
    if (m_pHandler != nullptr) RemoveVectoredExceptionHandler(m_pHandler);
}

LONG CALLBACK CDebugOutputCapture::OnException(EXCEPTION_POINTERS* pPointers) {
    const EXCEPTION_RECORD& record = *pPointers->ExceptionRecord;
    std::wstring text;
    if (record.ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C && record.NumberParameters >= 2) {
        const ULONG_PTR cch = record.ExceptionInformation[0];
        text.assign(reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]), cch > 0 ? cch - 1 : 0);
    } else if (record.ExceptionCode == DBG_PRINTEXCEPTION_C && record.NumberParameters >= 2) {
        text = FromAnsi(reinterpret_cast<const char*>(record.ExceptionInformation[1]),
                        record.ExceptionInformation[0]);
    } else {
        // Other exceptions, real faults included, go on to the next handler untouched.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const std::lock_guard<std::mutex> lock(g_Mutex);
    g_Lines.push_back(std::move(text));
    // Taken, as a debugger takes it: OutputDebugString returns at once.
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::vector<std::wstring> CDebugOutputCapture::Lines() const {
    const std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Lines;
}

std::vector<std::wstring> CDebugOutputCapture::LinesWith(
    std::initializer_list<const wchar_t*> parts) const {
    std::vector<std::wstring> found;
    // Lines returns a copy, so the search runs without holding g_Mutex.
    for (const std::wstring& line : Lines()) {
        bool bAll = true;
        for (const wchar_t* pPart : parts) bAll = bAll && line.find(pPart) != std::wstring::npos;
        if (bAll) found.push_back(line);
    }
    return found;
}

}  // namespace zembrel::test
