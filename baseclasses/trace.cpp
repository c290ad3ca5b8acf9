#include "trace.h"

#include <cstdarg>
#include <cwchar>
#include <iterator>
#include <string>

#include "dshow_platform.h"
#include "result_text.h"

namespace {

bool TraceSwitchSet() {
    WCHAR szValue[8];
    const DWORD cch = GetEnvironmentVariableW(L"ZEMBREL_TRACE", szValue, std::size(szValue));
    if (cch == 0) return false;
    // A value too long for the buffer is still a value other than "0".
    return cch >= std::size(szValue) || std::wcscmp(szValue, L"0") != 0;
}

struct CGuidName {
    const GUID* pGuid;
    LPCWSTR pName;
};

#define ZEMBREL_GUID_NAME(guid) CGuidName{&guid, L## #guid}

const CGuidName kGuidNames[] = {
    ZEMBREL_GUID_NAME(GUID_NULL),
    ZEMBREL_GUID_NAME(MEDIATYPE_Stream),
    ZEMBREL_GUID_NAME(MEDIATYPE_Video),
    ZEMBREL_GUID_NAME(MEDIATYPE_Audio),
    ZEMBREL_GUID_NAME(MEDIASUBTYPE_MPEG2_TRANSPORT),
    ZEMBREL_GUID_NAME(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE),
    ZEMBREL_GUID_NAME(FORMAT_None),
    ZEMBREL_GUID_NAME(IID_IUnknown),
    ZEMBREL_GUID_NAME(IID_IClassFactory),
    ZEMBREL_GUID_NAME(IID_IPersist),
    ZEMBREL_GUID_NAME(IID_IMediaFilter),
    ZEMBREL_GUID_NAME(IID_IBaseFilter),
    ZEMBREL_GUID_NAME(IID_IAMovieSetup),
    ZEMBREL_GUID_NAME(IID_IPin),
    ZEMBREL_GUID_NAME(IID_IMemInputPin),
    ZEMBREL_GUID_NAME(IID_IEnumPins),
    ZEMBREL_GUID_NAME(IID_IEnumMediaTypes),
    ZEMBREL_GUID_NAME(IID_IMediaSeeking),
    ZEMBREL_GUID_NAME(IID_IMediaPosition),
    ZEMBREL_GUID_NAME(IID_IQualityControl),
};

#undef ZEMBREL_GUID_NAME

// Sends the line that pFormat and its arguments make after the prefix.
void SendLine(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, LPCWSTR pFormat, va_list args) {
    // Long enough for any line of the layer; a longer one is cut short.
    WCHAR szLine[512];
    int cch = pObject != nullptr
                  ? std::swprintf(szLine, std::size(szLine), L"zembrel %p %ls: %ls ", pObject, pWho, pCall)
                  : std::swprintf(szLine, std::size(szLine), L"zembrel %ls: %ls ", pWho, pCall);
    if (cch < 0) return;
    const int cchText = std::vswprintf(szLine + cch, std::size(szLine) - static_cast<size_t>(cch) - 1,
                                       pFormat, args);
    cch = cchText >= 0 ? cch + cchText : static_cast<int>(std::size(szLine)) - 2;
    szLine[cch] = L'\n';
    szLine[cch + 1] = L'\0';
    OutputDebugStringW(szLine);
}

}  // namespace

std::atomic<bool> g_bTraceOn{TraceSwitchSet()};

void SetTraceOn(bool bOn) noexcept { g_bTraceOn.store(bOn, std::memory_order_relaxed); }

void TraceWrite(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, LPCWSTR pFormat, ...) {
    va_list args;
    va_start(args, pFormat);
    SendLine(pObject, pWho, pCall, pFormat, args);
    va_end(args);
}

void TraceWriteResult(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, HRESULT hr) {
    TraceWrite(pObject, pWho, pCall, L"-> %ls", HresultText(hr).c_str());
}

CGuidText::CGuidText(REFGUID guid) {
    for (const CGuidName& entry : kGuidNames) {
        if (IsEqualGUID(*entry.pGuid, guid)) {
            std::swprintf(m_szText, std::size(m_szText), L"%ls", entry.pName);
            return;
        }
    }
    if (StringFromGUID2(guid, m_szText, static_cast<int>(std::size(m_szText))) == 0) {
        m_szText[0] = L'\0';
    }
}
