// The in-process server side of the module: the factory template table
// that the module defines, the class object made for each template, and the
// module-wide state behind DllGetClassObject and DllCanUnloadNow.
#pragma once

#include <atomic>

#include <windows.h>
#include <unknwn.h>

#include "setup.h"
#include "unknown.h"

// Makes a new object; pUnkOuter is the outer object when aggregated. May
// store a failure through phr, and returns null when it makes no object.
using LPFNNewCOMObject = CUnknown*(CALLBACK*)(LPUNKNOWN pUnkOuter, HRESULT* phr);

// Called with TRUE when the module is loaded into a process and with FALSE
// when it is unloaded.
using LPFNInitRoutine = void(CALLBACK*)(BOOL bLoading, const CLSID* rclsid);

// One creatable class of the module.
class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;  // may be null
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;  // may be null

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnkOuter, HRESULT* phr) const {
        return m_lpfnNew(pUnkOuter, phr);
    }
};

// Defined by the module: its classes, in the order in which they are
// looked up and registered.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module's instance handle, recorded by the entry point.
extern HINSTANCE g_hInst;

// The class object of one template. It counts as a live object of the
// module while it exists.
// COM interfaces have no virtual destructor: the object is destroyed
// through its own, on its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // The balance of LockServer(TRUE) over LockServer(FALSE), module-wide.
    static LONG ServerLocks() noexcept { return s_cLocks.load(); }

private:
    ~CClassFactory() override = default;

    std::atomic<LONG> m_cRef{1};
    const CFactoryTemplate* const m_pTemplate;
    static std::atomic<LONG> s_cLocks;
};
#pragma GCC diagnostic pop
