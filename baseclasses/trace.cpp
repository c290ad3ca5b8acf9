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

// Under Wine, OutputDebugString text shows only on the seh channel's
// warnings (WINEDEBUG=warn+seh); what users reach for is WINEDEBUG=+debugstr.
// Wine's ntdll exports its debug-channel functions to Windows modules too, so
// each line also goes to a channel of that name, at trace level. On Windows
// the functions are not there and nothing more is sent.
class CWineDebugChannel {
public:
    CWineDebugChannel() {
        const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
        if (hNtdll == nullptr) return;
        m_pGetFlags = Function<GetFlagsFn>(hNtdll, "__wine_dbg_get_channel_flags");
        m_pHeader = Function<HeaderFn>(hNtdll, "__wine_dbg_header");
        m_pOutput = Function<OutputFn>(hNtdll, "__wine_dbg_output");
    }

    void Send(LPCWSTR pLine) {
        if (m_pGetFlags == nullptr || m_pHeader == nullptr || m_pOutput == nullptr) return;
        if ((m_pGetFlags(&m_Channel) & (1u << kTraceClass)) == 0) return;
        char szLine[1024];
        if (WideCharToMultiByte(CP_UTF8, 0, pLine, -1, szLine, sizeof(szLine), nullptr, nullptr) == 0) return;
        if (m_pHeader(kTraceClass, &m_Channel, "zembrel") != -1) m_pOutput(szLine);
    }

private:
    // The layout of a channel as Wine's debug functions take it: its flags
    // (0xff until they are looked up) and its name.
    struct Channel {
        unsigned char flags;
        char name[15];
    };
    using GetFlagsFn = unsigned char(__cdecl*)(Channel*);
    using HeaderFn = int(__cdecl*)(int, Channel*, const char*);
    using OutputFn = int(__cdecl*)(const char*);
    static constexpr int kTraceClass = 3;  // fixme 0, err 1, warn 2, trace 3

    template <class TFn>
    static TFn Function(HMODULE hModule, const char* pName) {
        return reinterpret_cast<TFn>(reinterpret_cast<void*>(GetProcAddress(hModule, pName)));
    }

    Channel m_Channel{0xff, "debugstr"};
    GetFlagsFn m_pGetFlags = nullptr;
    HeaderFn m_pHeader = nullptr;
    OutputFn m_pOutput = nullptr;
};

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
    static CWineDebugChannel s_WineChannel;
    s_WineChannel.Send(szLine);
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
