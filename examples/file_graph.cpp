// A file converted by DirectShow alone, with the platform's own filters:
// File Source (Async) reads the transport stream, TS Zembrel pulls it from
// there and converts it, and File Writer writes the stride stream, byte for
// byte what 'zembrel convert' writes.
//
//   file_graph.exe INPUT.ts OUTPUT.m2ts
//
// zembrel.ax must be registered (regsvr32 zembrel.ax). Built in the
// release's examples folder with mingw-w64 for x64 (i686-w64-mingw32-g++-posix
// for x86; README.txt there has the line for the vendor's compiler):
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -municode -I ../include file_graph.cpp
//       -o file_graph.exe -lstrmiids -lole32 -luuid -static
#include <windows.h>

#include <dshow.h>

#include <cstdio>
#include <initializer_list>

#include "zembrel.h"

namespace {

// The first pin of pFilter that goes in direction, or null: for the
// platform's filters, whose pin ids the program does not rely on.
IPin* FindPinOf(IBaseFilter* pFilter, PIN_DIRECTION direction) {
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum))) return nullptr;
    IPin* pFound = nullptr;
    for (IPin* pPin = nullptr; pFound == nullptr && pEnum->Next(1, &pPin, nullptr) == S_OK;) {
        PIN_DIRECTION pinDirection;
        if (SUCCEEDED(pPin->QueryDirection(&pinDirection)) && pinDirection == direction) {
            pFound = pPin;
        } else {
            pPin->Release();
        }
    }
    pEnum->Release();
    return pFound;
}

// The pin of pFilter whose id is pId, or null. TS Zembrel's pins have the
// ids "In" and "Out" (a graph editor shows their names, "XForm In" and
// "XForm Out").
IPin* FindPinById(IBaseFilter* pFilter, const wchar_t* pId) {
    IPin* pPin = nullptr;
    return SUCCEEDED(pFilter->FindPin(pId, &pPin)) ? pPin : nullptr;
}

// Connects pOut to pIn directly, with no filter put between them, and
// releases both (either may be null: a pin not found).
HRESULT ConnectPins(IGraphBuilder* pGraph, IPin* pOut, IPin* pIn) {
    const HRESULT hr = pOut != nullptr && pIn != nullptr ? pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
    if (pOut != nullptr) pOut->Release();
    if (pIn != nullptr) pIn->Release();
    return hr;
}

// Reads pInput, converts it and writes pOutput; S_OK once the graph ran to
// its end.
HRESULT ConvertFile(const wchar_t* pInput, const wchar_t* pOutput) {
    IGraphBuilder* pGraph = nullptr;
    IBaseFilter* pSource = nullptr;
    IBaseFilter* pZembrel = nullptr;
    IBaseFilter* pWriter = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&pGraph));
    if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&pSource));
    if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&pZembrel));
    if (SUCCEEDED(hr)) hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&pWriter));
    // The source reads the file it loads; the writer writes the file it is given.
    if (SUCCEEDED(hr)) {
        IFileSourceFilter* pLoad = nullptr;
        hr = pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad));
        if (SUCCEEDED(hr)) {
            hr = pLoad->Load(pInput, nullptr);
            pLoad->Release();
        }
    }
    if (SUCCEEDED(hr)) {
        IFileSinkFilter* pSave = nullptr;
        hr = pWriter->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&pSave));
        if (SUCCEEDED(hr)) {
            hr = pSave->SetFileName(pOutput, nullptr);
            pSave->Release();
        }
    }
    if (SUCCEEDED(hr)) hr = pGraph->AddFilter(pSource, L"File Source");
    if (SUCCEEDED(hr)) hr = pGraph->AddFilter(pZembrel, L"TS Zembrel");
    if (SUCCEEDED(hr)) hr = pGraph->AddFilter(pWriter, L"File Writer");
    // The source's output pin to TS Zembrel's input, which pulls from it;
    // TS Zembrel's output to the writer, which writes each sample at its
    // byte position.
    if (SUCCEEDED(hr)) hr = ConnectPins(pGraph, FindPinOf(pSource, PINDIR_OUTPUT), FindPinById(pZembrel, L"In"));
    if (SUCCEEDED(hr)) hr = ConnectPins(pGraph, FindPinById(pZembrel, L"Out"), FindPinOf(pWriter, PINDIR_INPUT));
    if (SUCCEEDED(hr)) {
        IMediaControl* pControl = nullptr;
        IMediaEvent* pEvents = nullptr;
        hr = pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
        if (SUCCEEDED(hr)) hr = pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvents));
        long code = 0;
        if (SUCCEEDED(hr)) hr = pControl->Run();
        if (SUCCEEDED(hr)) hr = pEvents->WaitForCompletion(60'000, &code);
        if (SUCCEEDED(hr) && code != EC_COMPLETE) hr = E_FAIL;
        if (pControl != nullptr) {
            pControl->Stop();  // the writer closes the file
            pControl->Release();
        }
        if (pEvents != nullptr) pEvents->Release();
    }
    for (IUnknown* pObject : {static_cast<IUnknown*>(pWriter), static_cast<IUnknown*>(pZembrel),
                              static_cast<IUnknown*>(pSource), static_cast<IUnknown*>(pGraph)}) {
        if (pObject != nullptr) pObject->Release();
    }
    return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: file_graph INPUT.ts OUTPUT.m2ts\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "cannot start COM\n");
        return 1;
    }
    const HRESULT hr = ConvertFile(argv[1], argv[2]);
    CoUninitialize();
    if (FAILED(hr)) {
        std::fprintf(stderr, "the conversion failed: 0x%08lX (is zembrel.ax registered?)\n",
                     static_cast<unsigned long>(hr));
        return 1;
    }
    std::printf("converted %ls into %ls\n", argv[1], argv[2]);
    return 0;
}
