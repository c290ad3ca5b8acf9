// Finds each pin that the documents name with IBaseFilter::FindPin on a
// TS Zembrel filter, as a host would: the transcript check builds it
// against the release's include/ alone and runs it with the names found.
//
//   find_pins.exe NAME...    (zembrel.ax registered)
//
// Prints one line per name; exit code 0 when FindPin found every one.
#include <windows.h>

#include <dshow.h>

#include <cstdio>

#include "zembrel.h"

int wmain(int argc, wchar_t** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    IBaseFilter* pFilter = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&pFilter));
    int missing = 0;
    if (FAILED(hr)) {
        std::printf("TS Zembrel could not be created: 0x%08lX\n", static_cast<unsigned long>(hr));
        missing = argc;
    }
    for (int i = 1; pFilter != nullptr && i < argc; ++i) {
        IPin* pPin = nullptr;
        hr = pFilter->FindPin(argv[i], &pPin);
        std::printf("FindPin(L\"%ls\"): 0x%08lX\n", argv[i], static_cast<unsigned long>(hr));
        if (pPin != nullptr) pPin->Release();
        if (FAILED(hr)) ++missing;
    }
    if (pFilter != nullptr) pFilter->Release();
    CoUninitialize();
    return missing == 0 ? 0 : 1;
}
