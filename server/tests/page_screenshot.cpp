// Takes a picture of the filter's property page as a graph editor shows it
// (the platform's property frame, OleCreatePropertyFrame) while the
// platform's graph streams the bundled sample through zembrel.ax, and
// writes it as a BMP file. scripts/page-screenshot.sh runs it on a virtual
// X server and makes the PNG of the README from it.
//
// Usage: page_screenshot OUTPUT.bmp
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "module_under_test.h"
#include "test_graph.h"
#include "zembrel.h"

namespace {

using namespace zembrel::test;

constexpr std::size_t kSampleBytes = 256 * 188;
// The source delivers a sample this often, so that the stream is still
// flowing when the picture is taken.
constexpr auto kSampleInterval = std::chrono::milliseconds(30);
// The picture is taken this long after the frame opens: the page has read
// the status a few times by then.
constexpr UINT kShotDelayMs = 1600;

std::wstring g_outputPath;
bool g_bSaved = false;

std::vector<BYTE> ReadSample() {
    std::vector<BYTE> bytes;
    FILE* file = std::fopen(ZEMBREL_SAMPLE_TS, "rb");
    if (file == nullptr) return bytes;
    BYTE buffer[65536];
    std::size_t cb = 0;
    while ((cb = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + cb);
    std::fclose(file);
    return bytes;
}

// The screen's pixels under the window, as a 24-bit BMP file: what the
// window has painted by now.
bool SaveWindowPicture(HWND hwnd, const std::wstring& path) {
    RECT rc{};
    GetWindowRect(hwnd, &rc);
    const LONG width = rc.right - rc.left;
    const LONG height = rc.bottom - rc.top;
    if (width <= 0 || height <= 0) return false;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // rows from the bottom, as BMP files hold them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC hScreen = GetDC(nullptr);
    const HDC hMemory = CreateCompatibleDC(hScreen);
    void* pBits = nullptr;
    const HBITMAP hBitmap = CreateDIBSection(hScreen, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    bool bSaved = false;
    if (hBitmap != nullptr && pBits != nullptr) {
        const HGDIOBJ hOld = SelectObject(hMemory, hBitmap);
        BitBlt(hMemory, 0, 0, width, height, hScreen, rc.left, rc.top, SRCCOPY);
        GdiFlush();
        const DWORD cbRow = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
        const DWORD cbBits = cbRow * static_cast<DWORD>(height);
        BITMAPFILEHEADER header{};
        header.bfType = 0x4D42;  // "BM"
        header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        header.bfSize = header.bfOffBits + cbBits;
        FILE* file = _wfopen(path.c_str(), L"wb");
        if (file != nullptr) {
            bSaved = std::fwrite(&header, sizeof(header), 1, file) == 1 &&
                     std::fwrite(&info.bmiHeader, sizeof(BITMAPINFOHEADER), 1, file) == 1 &&
                     std::fwrite(pBits, 1, cbBits, file) == cbBits;
            bSaved = std::fclose(file) == 0 && bSaved;
        }
        SelectObject(hMemory, hOld);
        DeleteObject(hBitmap);
    }
    DeleteDC(hMemory);
    ReleaseDC(nullptr, hScreen);
    return bSaved;
}

BOOL CALLBACK FindFrame(HWND hwnd, LPARAM lParam) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return FALSE;
}

// Runs inside the frame's modal loop: takes the picture, then closes the
// frame as its Cancel button does.
void CALLBACK TakePicture(HWND, UINT, UINT_PTR idTimer, DWORD) {
    KillTimer(nullptr, idTimer);
    HWND hFrame = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindFrame, reinterpret_cast<LPARAM>(&hFrame));
    if (hFrame == nullptr) {
        std::fprintf(stderr, "page_screenshot: the property frame is not open\n");
        return;
    }
    g_bSaved = SaveWindowPicture(hFrame, g_outputPath);
    PostMessageW(hFrame, WM_COMMAND, IDCANCEL, 0);
}

int Run() {
    // A desktop of the program's own, made with its display. Given a size,
    // Wine makes it a virtual desktop, which draws the windows' frames
    // itself (there is no window manager on the virtual X server).
    static constexpr WCHAR kSize[] = L"800x600";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", L"TS Zembrel", REG_SZ, kSize,
                    sizeof(kSize));
    const HDESK hDesktop = CreateDesktopW(L"TS Zembrel", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (hDesktop == nullptr || !SetThreadDesktop(hDesktop)) {
        std::fprintf(stderr, "page_screenshot: no desktop (error %lu): run it on a display\n", GetLastError());
        return 1;
    }
    ComScope com;
    ModuleUnderTest module;
    if (!module.Loaded()) {
        std::fprintf(stderr, "page_screenshot: cannot load zembrel.ax\n");
        return 1;
    }
    const std::vector<BYTE> stream = ReadSample();
    if (stream.empty()) {
        std::fprintf(stderr, "page_screenshot: cannot read %s\n", ZEMBREL_SAMPLE_TS);
        return 1;
    }

    ComPtr<IClassFactory> filterFactory;
    ComPtr<IClassFactory> pageFactory;
    ComPtr<IBaseFilter> filter;
    if (FAILED(module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, filterFactory.ReleaseAndGetVoidAddressOf())) ||
        FAILED(module.GetClassObject(CLSID_ZembrelPropertyPage, IID_IClassFactory,
                                     pageFactory.ReleaseAndGetVoidAddressOf())) ||
        FAILED(filterFactory->CreateInstance(nullptr, IID_IBaseFilter, filter.ReleaseAndGetVoidAddressOf()))) {
        std::fprintf(stderr, "page_screenshot: zembrel.ax makes no filter or page\n");
        return 1;
    }
    // The frame makes the page by its class, as it does for a registered
    // module: the module's class object stands for the registry here.
    DWORD dwCookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_ZembrelPropertyPage, pageFactory.Get(), CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &dwCookie))) {
        std::fprintf(stderr, "page_screenshot: cannot offer the page's class object\n");
        return 1;
    }

    SourceOptions options;
    options.next = [&stream](std::uint64_t n) -> std::optional<SourceSample> {
        const std::size_t offset = static_cast<std::size_t>(n) * kSampleBytes;
        if (offset >= stream.size()) return std::nullopt;
        std::this_thread::sleep_for(kSampleInterval);
        SourceSample sample;
        sample.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(offset + kSampleBytes, stream.size())));
        return sample;
    };
    options.bEndOfStream = false;
    options.cbBuffer = static_cast<LONG>(kSampleBytes);
    ComPtr<CTestSource> source = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {}, options);
    SinkOptions sinkOptions;
    sinkOptions.bKeepSamples = false;
    ComPtr<CTestSink> sink = CTestSink::Create(sinkOptions);
    ComPtr<IPin> in;
    ComPtr<IPin> out;
    filter->FindPin(L"In", in.ReleaseAndGetAddressOf());
    filter->FindPin(L"Out", out.ReleaseAndGetAddressOf());
    int result = 1;
    {
        CTestGraph graph;
        if (FAILED(graph.Build(source.Get(), source->OutputPin(), filter.Get(), in.Get(), out.Get(), sink.Get(),
                               sink->InputPin())) ||
            FAILED(graph.Control()->Run())) {
            std::fprintf(stderr, "page_screenshot: the graph does not run\n");
        } else {
            ComPtr<ISpecifyPropertyPages> specify;
            CAUUID pages{};
            if (SUCCEEDED(filter->QueryInterface(IID_ISpecifyPropertyPages, specify.ReleaseAndGetVoidAddressOf())) &&
                SUCCEEDED(specify->GetPages(&pages))) {
                SetTimer(nullptr, 0, kShotDelayMs, TakePicture);
                IUnknown* pObject = filter.Get();
                const HRESULT hr = OleCreatePropertyFrame(nullptr, 40, 40, L"TS Zembrel", 1, &pObject, pages.cElems,
                                                          pages.pElems, GetUserDefaultLCID(), 0, nullptr);
                CoTaskMemFree(pages.pElems);
                if (FAILED(hr)) std::fprintf(stderr, "page_screenshot: OleCreatePropertyFrame fails: 0x%08lX\n", hr);
                if (SUCCEEDED(hr) && g_bSaved) result = 0;
                if (SUCCEEDED(hr) && !g_bSaved) std::fprintf(stderr, "page_screenshot: no picture written\n");
            }
        }
        graph.Release();
    }
    CoRevokeClassObject(dwCookie);
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_screenshot OUTPUT.bmp\n");
        return 2;
    }
    g_outputPath = argv[1];
    return Run();
}
