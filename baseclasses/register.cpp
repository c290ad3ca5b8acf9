#include "register.h"

#include <algorithm>
#include <new>

#include <objbase.h>
#include <strmif.h>
#include <uuids.h>

#include "factory.h"
#include "result_text.h"
#include "trace.h"

namespace {

// The registry answer that there is nothing to remove; the filter mapper
// gives it when a filter was not registered.
constexpr HRESULT kNotRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Paths of the Windows file system are at most this many characters long.
constexpr DWORD kLongestPath = 32768;

HRESULT FromWin32(LSTATUS lResult) {
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(lResult));
}

class CRegKey {
public:
    CRegKey() = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey() {
        if (m_hKey != nullptr) RegCloseKey(m_hKey);
    }

    LSTATUS Create(HKEY hParent, const std::wstring& name) {
        return RegCreateKeyExW(hParent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &m_hKey, nullptr);
    }

    // A REG_SZ value; a null name is the key's default value.
    LSTATUS SetString(const WCHAR* pName, const std::wstring& value) const {
        const auto cb = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
        return RegSetValueExW(m_hKey, pName, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()), cb);
    }

    HKEY Get() const { return m_hKey; }

private:
    HKEY m_hKey = nullptr;
};

// "CLSID\{...}", the class key under HKEY_CLASSES_ROOT.
std::wstring ClassKeyName(const CLSID& clsid) {
    WCHAR wszClsid[39];
    StringFromGUID2(clsid, wszClsid, 39);
    return std::wstring(L"CLSID\\") + wszClsid;
}

HRESULT WriteClassEntries(const CFactoryTemplate& factory, const std::wstring& modulePath) {
    CRegKey classKey;
    LSTATUS lResult = classKey.Create(HKEY_CLASSES_ROOT, ClassKeyName(*factory.m_ClsID));
    if (lResult == ERROR_SUCCESS) lResult = classKey.SetString(nullptr, factory.m_Name);
    if (lResult != ERROR_SUCCESS) return FromWin32(lResult);

    CRegKey serverKey;
    lResult = serverKey.Create(classKey.Get(), L"InprocServer32");
    if (lResult == ERROR_SUCCESS) lResult = serverKey.SetString(nullptr, modulePath);
    if (lResult == ERROR_SUCCESS) lResult = serverKey.SetString(L"ThreadingModel", L"Both");
    return lResult == ERROR_SUCCESS ? S_OK : FromWin32(lResult);
}

// Removes the class key with all that lies beneath it, whoever put it
// there. A key that is not there is as good as removed.
void RemoveClassEntries(const CFactoryTemplate& factory) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyName(*factory.m_ClsID).c_str());
}

HRESULT RegisterWithMapper2(IFilterMapper2* pMapper, const AMOVIESETUP_FILTER& setup,
                            BOOL bRegister) {
    // An earlier registration goes first, so that registering again
    // replaces it rather than adding to it.
    const HRESULT hrRemoved =
        pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup.clsID);
    if (!bRegister) return hrRemoved;

    REGFILTER2 filter{};
    filter.dwVersion = 1;
    filter.dwMerit = setup.dwMerit;
    filter.cPins = setup.nPins;
    filter.rgPins = setup.lpPin;
    return pMapper->RegisterFilter(*setup.clsID, setup.strName, nullptr,
                                   &CLSID_LegacyAmFilterCategory, nullptr, &filter);
}

HRESULT RegisterWithMapper(IFilterMapper* pMapper, const AMOVIESETUP_FILTER& setup,
                           BOOL bRegister) {
    const HRESULT hrRemoved = pMapper->UnregisterFilter(*setup.clsID);
    if (!bRegister) return hrRemoved;

    HRESULT hr = pMapper->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
    for (UINT iPin = 0; SUCCEEDED(hr) && iPin < setup.nPins; ++iPin) {
        const AMOVIESETUP_PIN& pin = setup.lpPin[iPin];
        const CLSID& connectsTo =
            pin.clsConnectsToFilter != nullptr ? *pin.clsConnectsToFilter : CLSID_NULL;
        hr = pMapper->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput,
                                  pin.bZero, pin.bMany, connectsTo, pin.strConnectsToPin);
        for (UINT iType = 0; SUCCEEDED(hr) && iType < pin.nMediaTypes; ++iType) {
            const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[iType];
            hr = pMapper->RegisterPinType(*setup.clsID, pin.strName, *type.clsMajorType,
                                          *type.clsMinorType);
        }
    }
    return hr;
}

// The export that registering or unregistering serves, for the trace.
LPCWSTR RegisterCall(BOOL bRegister) {
    return bRegister ? L"DllRegisterServer" : L"DllUnregisterServer";
}

// Registers or unregisters every filter of the table with the filter
// mapper: IFilterMapper2 where there is one, else IFilterMapper.
HRESULT RegisterFilters(BOOL bRegister) {
    const HRESULT hrInit = CoInitialize(nullptr);

    IFilterMapper2* pMapper2 = nullptr;
    IFilterMapper* pMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFilterMapper2, reinterpret_cast<void**>(&pMapper2));
    if (FAILED(hr)) {
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFilterMapper, reinterpret_cast<void**>(&pMapper));
    }
    if (SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) {
            const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
            if (pSetup == nullptr) continue;
            hr = pMapper2 != nullptr ? RegisterWithMapper2(pMapper2, *pSetup, bRegister)
                                     : RegisterWithMapper(pMapper, *pSetup, bRegister);
            if (hr == kNotRegistered) hr = S_OK;
            if (FAILED(hr)) break;
        }
    }

    if (pMapper2 != nullptr) pMapper2->Release();
    if (pMapper != nullptr) pMapper->Release();
    CoFreeUnusedLibraries();
    if (SUCCEEDED(hrInit)) CoUninitialize();
    return hr;
}

}  // namespace

HRESULT GetModulePath(HINSTANCE hInst, std::wstring& path) {
    try {
        // A full buffer means the name may have been cut short: read it
        // again into a larger one.
        for (DWORD cch = MAX_PATH;; cch = std::min(cch * 2, kLongestPath)) {
            path.resize(cch);
            SetLastError(ERROR_SUCCESS);
            const DWORD cchRead = GetModuleFileNameW(hInst, path.data(), cch);
            if (cchRead == 0) {
                const DWORD dwError = GetLastError();
                path.clear();
                return dwError != ERROR_SUCCESS ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
            }
            if (cchRead < cch) {
                path.resize(cchRead);
                return S_OK;
            }
            if (cch == kLongestPath) break;
        }
    } catch (const std::bad_alloc&) {
        path.clear();
        return E_OUTOFMEMORY;
    }
    path.clear();
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
}

namespace {

HRESULT RegisterServer(BOOL bRegister) {
    std::wstring modulePath;
    HRESULT hr = GetModulePath(g_hInst, modulePath);
    if (FAILED(hr)) {
        TRACE_NOTE(nullptr, L"module", RegisterCall(bRegister),
                   L"cannot read the module's path: %ls", HresultText(hr).c_str());
        return TraceResult(nullptr, L"module", RegisterCall(bRegister), hr);
    }

    if (bRegister) {
        for (int i = 0; i < g_cTemplates; ++i) {
            hr = WriteClassEntries(g_Templates[i], modulePath);
            if (FAILED(hr)) {
                TRACE_NOTE(nullptr, L"module", RegisterCall(bRegister),
                           L"cannot write the class entries of %ls: %ls", g_Templates[i].m_Name,
                           HresultText(hr).c_str());
                return TraceResult(nullptr, L"module", RegisterCall(bRegister), hr);
            }
        }
    }

    hr = RegisterFilters(bRegister);
    if (FAILED(hr)) {
        TRACE_NOTE(nullptr, L"module", RegisterCall(bRegister), L"the filter mapper fails: %ls",
                   HresultText(hr).c_str());
    }

    if (!bRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) RemoveClassEntries(g_Templates[i]);
    }
    return TraceResult(nullptr, L"module", RegisterCall(bRegister), hr);
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
    // The key names and values are built as strings: out of memory for one
    // is the export's answer, not an exception out of the module.
    try {
        return RegisterServer(bRegister);
    } catch (const std::bad_alloc&) {
        return TraceResult(nullptr, L"module", RegisterCall(bRegister), E_OUTOFMEMORY);
    }
}
