// Enumerators of a filter's pins and of a pin's preferred media types.
//
// Both take a snapshot of the owner's version when made or reset: once the
// owner's pins or types change, Next, Skip and Clone answer
// VFW_E_ENUM_OUT_OF_SYNC until Reset.
#pragma once

#include "dshow_platform.h"
#include "unknown.h"

class CBaseFilter;
class CBasePin;

class CEnumPins final : public CUnknown, public IEnumPins {
public:
    // Holds a reference to the filter while it lives.
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopy);
    ~CEnumPins() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) override;

private:
    bool OutOfSync() const;
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const;

    CBaseFilter* const m_pFilter;
    int m_Position = 0;
    LONG m_Version = 0;
};

class CEnumMediaTypes final : public CUnknown, public IEnumMediaTypes {
public:
    // Holds a reference to the pin (and so to its filter) while it lives.
    CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopy);
    ~CEnumMediaTypes() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes, ULONG* pcFetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG cTypes) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** ppEnum) override;

private:
    bool OutOfSync() const;
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const;

    CBasePin* const m_pPin;
    int m_Position = 0;
    LONG m_Version = 0;
};
