// Stands in for the filter class until it is part of the module: an object
// of the filter's class identifier with IUnknown and IPersist only, so that
// the class object, the exports and registration can be built and tested.
#pragma once

#include <windows.h>
#include <objidl.h>

#include "unknown.h"

// COM interfaces have no virtual destructor: the object is destroyed
// through its own, on its last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CPlaceholderFilter : public CUnknown, public IPersist {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

private:
    explicit CPlaceholderFilter(LPUNKNOWN pUnk);
    ~CPlaceholderFilter() override = default;
};
#pragma GCC diagnostic pop
