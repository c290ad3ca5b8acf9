#include "result_text.h"

#include <cwchar>
#include <iterator>

#include "dshow_platform.h"

namespace {

struct CResultName {
    HRESULT hr;
    LPCWSTR pName;
};

#define ZEMBREL_RESULT_NAME(code) CResultName{code, L## #code}

// The codes that COM, the registry and DirectShow give this module and its
// hosts; the system has messages for few of the DirectShow ones.
constexpr CResultName kResultNames[] = {
    ZEMBREL_RESULT_NAME(S_OK),
    ZEMBREL_RESULT_NAME(S_FALSE),
    ZEMBREL_RESULT_NAME(E_FAIL),
    ZEMBREL_RESULT_NAME(E_UNEXPECTED),
    ZEMBREL_RESULT_NAME(E_INVALIDARG),
    ZEMBREL_RESULT_NAME(E_OUTOFMEMORY),
    ZEMBREL_RESULT_NAME(E_POINTER),
    ZEMBREL_RESULT_NAME(E_NOINTERFACE),
    ZEMBREL_RESULT_NAME(E_NOTIMPL),
    ZEMBREL_RESULT_NAME(E_ACCESSDENIED),
    ZEMBREL_RESULT_NAME(CLASS_E_CLASSNOTAVAILABLE),
    ZEMBREL_RESULT_NAME(CLASS_E_NOAGGREGATION),
    ZEMBREL_RESULT_NAME(REGDB_E_CLASSNOTREG),
    ZEMBREL_RESULT_NAME(RPC_E_CHANGED_MODE),
    ZEMBREL_RESULT_NAME(VFW_S_NO_MORE_ITEMS),
    ZEMBREL_RESULT_NAME(VFW_S_NO_STOP_TIME),
    ZEMBREL_RESULT_NAME(VFW_E_INVALIDMEDIATYPE),
    ZEMBREL_RESULT_NAME(VFW_E_NO_ACCEPTABLE_TYPES),
    ZEMBREL_RESULT_NAME(VFW_E_INVALID_DIRECTION),
    ZEMBREL_RESULT_NAME(VFW_E_NOT_CONNECTED),
    ZEMBREL_RESULT_NAME(VFW_E_NO_ALLOCATOR),
    ZEMBREL_RESULT_NAME(VFW_E_RUNTIME_ERROR),
    ZEMBREL_RESULT_NAME(VFW_E_ALREADY_CONNECTED),
    ZEMBREL_RESULT_NAME(VFW_E_BADALIGN),
    ZEMBREL_RESULT_NAME(VFW_E_SIZENOTSET),
    ZEMBREL_RESULT_NAME(VFW_E_NOT_COMMITTED),
    ZEMBREL_RESULT_NAME(VFW_E_BUFFERS_OUTSTANDING),
    ZEMBREL_RESULT_NAME(VFW_E_NOT_STOPPED),
    ZEMBREL_RESULT_NAME(VFW_E_ENUM_OUT_OF_SYNC),
    ZEMBREL_RESULT_NAME(VFW_E_TYPE_NOT_ACCEPTED),
    ZEMBREL_RESULT_NAME(VFW_E_WRONG_STATE),
    ZEMBREL_RESULT_NAME(VFW_E_NOT_FOUND),
    ZEMBREL_RESULT_NAME(VFW_E_CANNOT_CONNECT),
    ZEMBREL_RESULT_NAME(VFW_E_NO_CLOCK),
    ZEMBREL_RESULT_NAME(VFW_E_NOT_IN_GRAPH),
};

#undef ZEMBREL_RESULT_NAME

LPCWSTR ResultName(HRESULT hr) {
    for (const CResultName& entry : kResultNames) {
        if (entry.hr == hr) return entry.pName;
    }
    return nullptr;
}

}  // namespace

std::wstring SystemMessage(DWORD dwCode) {
    WCHAR* pText = nullptr;
    const DWORD cch = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, dwCode, 0, reinterpret_cast<WCHAR*>(&pText), 0, nullptr);
    std::wstring message = cch != 0 && pText != nullptr ? std::wstring(pText, cch) : L"";
    if (pText != nullptr) LocalFree(pText);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L'.' || message.back() == L' ')) {
        message.pop_back();
    }
    return message;
}

std::wstring HresultText(HRESULT hr) {
    WCHAR szValue[16];
    std::swprintf(szValue, std::size(szValue), L"0x%08lX", static_cast<unsigned long>(hr));
    // Only failures have messages: the system would read a success code as
    // a Windows error code (S_FALSE as ERROR_INVALID_FUNCTION). A Windows
    // error code wrapped in an HRESULT has the code's message.
    std::wstring message;
    if (FAILED(hr)) {
        message = SystemMessage(HRESULT_FACILITY(hr) == FACILITY_WIN32
                                    ? static_cast<DWORD>(HRESULT_CODE(hr))
                                    : static_cast<DWORD>(hr));
    }
    const LPCWSTR pName = ResultName(hr);
    if (message.empty()) {
        return pName != nullptr ? std::wstring(pName) + L" (" + szValue + L")" : szValue;
    }
    if (pName == nullptr) return message + L" (" + szValue + L")";
    return message + L" (" + pName + L", " + szValue + L")";
}
