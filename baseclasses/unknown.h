// COM object basics: the live-object count of the module, the
// non-delegating IUnknown and aggregation.
#pragma once

#include <atomic>

#include <windows.h>
#include <unknwn.h>

// The IUnknown of an object itself, which an aggregating outer object holds
// while the object's public IUnknown delegates to that outer object.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNDUNKNOWN = INonDelegatingUnknown*;

// Every object of the module counts as live from construction to
// destruction; the module may unload only when none is left.
class CBaseObject {
public:
    explicit CBaseObject(LPCWSTR pName);
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    virtual ~CBaseObject();

    static LONG ObjectsActive() noexcept;

private:
    static std::atomic<LONG> s_cActiveObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk is the outer object when aggregated, else null: the object is
    // then its own owner.
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);  // phr is not touched

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The IUnknown that callers see: the outer object's, or this object's.
    LPUNKNOWN GetOwner() const noexcept { return m_pUnknown; }

protected:
    std::atomic<LONG> m_cRef{0};

private:
    LPUNKNOWN const m_pUnknown;
};

// Hands out pUnk through ppv with one reference: for the interface
// branches of NonDelegatingQueryInterface.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The public IUnknown of a class derived from CUnknown: delegates to the
// owner, which is the object itself unless it is aggregated.
#define DECLARE_IUNKNOWN                                                              \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                   \
        return GetOwner()->QueryInterface(riid, ppv);                                 \
    }                                                                                 \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }           \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
