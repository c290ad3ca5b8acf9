/*
 * Serves the module's classes to COM. DllGetClassObject looks a class up in g_Templates and
 * returns a CClassFactory for that entry, whose CreateInstance calls the entry's creation function
 * and queries the new object for the wanted interface. DllCanUnloadNow combines the server lock
 * count, shared by all factories, with the count of live objects, to which existing factories add.
 * Results pass through small tracing helpers on their way out.
 */
#include "factory.h"

#include <new>

#include "trace.h"

namespace {

// The results of the class objects' and the module's entry points, traced.
HRESULT ClassObjectResult(const CClassFactory* pFactory, LPCWSTR pCall, HRESULT hr) {
    return TraceResult(pFactory, L"class object", pCall, hr);
}

HRESULT ModuleResult(LPCWSTR pCall, HRESULT hr) { return TraceResult(nullptr, L"module", pCall, hr); }

}  // namespace

// Static, so a lock taken through one factory still holds after that factory is gone.
std::atomic<LONG> CClassFactory::s_cLocks{0};

// Keeps only a pointer to the template, which must outlive the factory; DllGetClassObject passes
// entries of the global table.
CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(L"Class factory"), m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return ClassObjectResult(this, L"IClassFactory::QueryInterface", E_POINTER);
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return ClassObjectResult(this, L"IClassFactory::QueryInterface", S_OK);
    }
    *ppv = nullptr;
    return ClassObjectResult(this, L"IClassFactory::QueryInterface", E_NOINTERFACE);
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

// The new count is kept in a local because m_cRef no longer exists after the delete.
STDMETHODIMP_(ULONG) CClassFactory::Release() {
    const LONG cRef = m_cRef.fetch_sub(1) - 1;
    if (cRef == 0) delete this;
    return static_cast<ULONG>(cRef);
}

// The creation function can report failure in two ways, by a null object or by a failed hr beside
// an object, and both are handled before the query.
STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) {
    if (ppv == nullptr) return ClassObjectResult(this, L"IClassFactory::CreateInstance", E_POINTER);
    *ppv = nullptr;
    // An aggregating outer object must hold the inner object's own
    // IUnknown, so nothing else can be asked for then.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
        return ClassObjectResult(this, L"IClassFactory::CreateInstance", E_NOINTERFACE);
    }

    HRESULT hr = S_OK;
    // hr starts as S_OK, so a creation function that returns null without storing a failure is
    // reported as E_OUTOFMEMORY.
    CUnknown* pObject = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (pObject == nullptr) {
        return ClassObjectResult(this, L"IClassFactory::CreateInstance",
                                 FAILED(hr) ? hr : E_OUTOFMEMORY);
    }
    if (FAILED(hr)) {
        // No reference has been taken yet, so the object is deleted directly instead of being
        // released.
        delete pObject;
        return ClassObjectResult(this, L"IClassFactory::CreateInstance", hr);
    }
    // The temporary reference destroys the object again when the query
    // finds nothing to hand out.
    pObject->NonDelegatingAddRef();
    // The non-delegating methods act on the object itself. With an outer object, the ordinary ones
    // would reach the outer's IUnknown and its count instead.
    hr = pObject->NonDelegatingQueryInterface(riid, ppv);
    pObject->NonDelegatingRelease();
    if (FAILED(hr)) *ppv = nullptr;
    return ClassObjectResult(this, L"IClassFactory::CreateInstance", hr);
}

// The lock belongs to the module, not to this factory, and each TRUE needs a matching FALSE before
// the module can be unloaded.
STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        s_cLocks.fetch_add(1);
    } else {
        s_cLocks.fetch_sub(1);
    }
    return ClassObjectResult(this, L"IClassFactory::LockServer", S_OK);
}

// Checks the interface first, then the class, then ppv, so an unknown class with a null ppv gets
// CLASS_E_CLASSNOTAVAILABLE.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        return ModuleResult(L"DllGetClassObject", E_NOINTERFACE);
    }
    const CFactoryTemplate* pTemplate = nullptr;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].IsClassID(rclsid)) {
            pTemplate = &g_Templates[i];
            break;
        }
    }
    if (pTemplate == nullptr) {
        TRACE_NOTE(nullptr, L"module", L"DllGetClassObject", L"serves no class %ls",
                   CGuidText(rclsid).Text());
        return ModuleResult(L"DllGetClassObject", CLASS_E_CLASSNOTAVAILABLE);
    }
    // Without a place to put the class object there is nothing to make.
    if (ppv == nullptr) return ModuleResult(L"DllGetClassObject", E_POINTER);

    // The factory starts with a count of 1, which becomes the caller's reference; that is why no
    // AddRef or query follows.
    auto* pFactory = new (std::nothrow) CClassFactory(pTemplate);
    if (pFactory == nullptr) {
        *ppv = nullptr;
        return ModuleResult(L"DllGetClassObject", E_OUTOFMEMORY);
    }
    *ppv = static_cast<IClassFactory*>(pFactory);
    return ModuleResult(L"DllGetClassObject", S_OK);
}

// Answers S_OK only when no lock is outstanding and no counted object is alive. A factory the
// caller still holds is enough for S_FALSE.
STDAPI DllCanUnloadNow() {
    return ModuleResult(L"DllCanUnloadNow",
                        CClassFactory::ServerLocks() <= 0 && CBaseObject::ObjectsActive() == 0
                            ? S_OK
                            : S_FALSE);
}
