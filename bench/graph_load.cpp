// The platform's own DirectShow runtime load, as convert --directshow meets
// it, timed inside the process (Windows; bench.sh runs it under Wine): COM
// started, the filter graph manager created on a desktop of its own and
// released, COM ended. What the graph path costs beyond this at its start
// is the product's own. Prints the milliseconds.
#include <cstdio>

#include <windows.h>

#include <dshow.h>

#include "graph/windowless_desktop.h"

namespace {

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to, const LARGE_INTEGER& frequency) {
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main() {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    HRESULT hr = E_FAIL;
    {
        const zembrel::cli::WindowlessDesktop desktop;
        if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
            IGraphBuilder* pGraph = nullptr;
            hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&pGraph));
            if (pGraph != nullptr) pGraph->Release();
            CoUninitialize();
        }
    }
    QueryPerformanceCounter(&end);
    if (FAILED(hr)) {
        std::fprintf(stderr, "zembrel_graph_load: cannot create the filter graph manager (0x%08lX)\n",
                     static_cast<unsigned long>(hr));
        return 1;
    }
    std::printf("%.3f\n", Milliseconds(start, end, frequency));
    return 0;
}
