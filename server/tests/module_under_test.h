// zembrel.ax as a host meets it: loaded with LoadLibrary, its exports
// called through GetProcAddress.
#pragma once

#include <string>

#include <windows.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include "comptr.h"

// Loads a COM server DLL for the object's lifetime and resolves its four entry points into typed
// pointers. A failed load or a missing export only leaves pointers null, so callers check Loaded()
// before calling through them. The destructor gives up the module, so neither the pointers nor
// objects made through them may be used later.
class ModuleUnderTest {
public:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using NoArgumentFn = HRESULT(STDAPICALLTYPE*)();

    // The build's zembrel.ax, reached through Wine's drive Z:, which is /.
    static std::wstring BuiltPath() {
        const std::string unixPath = ZEMBREL_AX_PATH;
        std::wstring path = L"Z:";
        // Widens char by char, which suits ASCII paths: /b/x.ax becomes Z:\b\x.ax.
        for (const char c : unixPath) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
        return path;
    }

    explicit ModuleUnderTest(const std::wstring& path = BuiltPath())
        : m_hModule(LoadLibraryW(path.c_str())) {
        if (m_hModule == nullptr) return;
        GetClassObject = Export<GetClassObjectFn>("DllGetClassObject");
        CanUnloadNow = Export<NoArgumentFn>("DllCanUnloadNow");
        RegisterServer = Export<NoArgumentFn>("DllRegisterServer");
        UnregisterServer = Export<NoArgumentFn>("DllUnregisterServer");
    }
    // A copy would call FreeLibrary twice for one LoadLibraryW.
    ModuleUnderTest(const ModuleUnderTest&) = delete;
    ModuleUnderTest& operator=(const ModuleUnderTest&) = delete;
    ~ModuleUnderTest() {
        if (m_hModule != nullptr) FreeLibrary(m_hModule);
    }

    bool Loaded() const {
        return m_hModule != nullptr && GetClassObject != nullptr && CanUnloadNow != nullptr &&
               RegisterServer != nullptr && UnregisterServer != nullptr;
    }
    HMODULE Handle() const { return m_hModule; }

    // The path the loader reports for the module, in full.
    std::wstring LoadedPath() const {
        std::wstring path(32768, L'\0');
        // Trims the buffer to the characters written, without the terminator; a failed call
        // returns 0 and gives an empty string.
        path.resize(GetModuleFileNameW(m_hModule, path.data(), static_cast<DWORD>(path.size())));
        return path;
    }

    GetClassObjectFn GetClassObject = nullptr;
    NoArgumentFn CanUnloadNow = nullptr;
    NoArgumentFn RegisterServer = nullptr;
    NoArgumentFn UnregisterServer = nullptr;

private:
    template <typename Fn>
    Fn Export(const char* pName) const {
        // Going through void* avoids compiler warnings about casting between unlike function
        // types.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_hModule, pName)));
    }

    HMODULE m_hModule;
};
