// The C++ file of status_check: the same header, the C++ interfaces.
#include <zembrel.h>

extern "C" const GUID* CppFilterClass(void) { return &CLSID_ZembrelFilter; }
extern "C" const GUID* CppStatusIid(void) { return &IID_IZembrelStatus; }

// Goes through __uuidof and the C++ virtual call, asks for the whole record, and hands back the
// cbSize that GetStatus left; a failed QueryInterface returns early with *pcbFilled untouched.
extern "C" HRESULT CppReadStatus(IUnknown* pFilter, DWORD* pcbFilled) {
    IZembrelStatus* pStatus = 0;
    HRESULT hr = pFilter->QueryInterface(__uuidof(IZembrelStatus), reinterpret_cast<void**>(&pStatus));
    if (FAILED(hr)) return hr;
    ZEMBREL_STATUS status = {};
    status.cbSize = sizeof(status);
    hr = pStatus->GetStatus(&status);
    pStatus->Release();
    *pcbFilled = status.cbSize;
    return hr;
}
