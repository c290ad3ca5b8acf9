/*
 * Manages media types whose format block lies in task memory and whose pUnk holds a reference.
 * CMediaType frees both in its destructor and copies them in Set, using the free functions at the
 * end, which also serve plain AM_MEDIA_TYPE structures. FreeMediaType releases the contents,
 * DeleteMediaType the structure as well, and CreateMediaType makes what DeleteMediaType destroys.
 */
#include "mediatype.h"

#include <cstring>

#include <uuids.h>

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* pMajorType) {
    InitMediaType();
    majortype = *pMajorType;
}

// The fields must be initialised before Set, which frees whatever pbFormat and pUnk point to.
CMediaType::CMediaType(const AM_MEDIA_TYPE& type) {
    InitMediaType();
    Set(type);
}

CMediaType::CMediaType(const CMediaType& type) : AM_MEDIA_TYPE() {
    InitMediaType();
    Set(type);
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& type) {
    Set(type);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& type) {
    Set(type);
    return *this;
}

// Compares the three GUIDs and the format bytes only; sample size, the compression flag and pUnk
// do not count.
bool CMediaType::operator==(const CMediaType& type) const {
    return IsEqualGUID(majortype, type.majortype) && IsEqualGUID(subtype, type.subtype) &&
           IsEqualGUID(formattype, type.formattype) && cbFormat == type.cbFormat &&
           (cbFormat == 0 || std::memcmp(pbFormat, type.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& type) {
    // Without this test, assigning a type to itself would free the format block before copying it.
    if (&type == this) return S_OK;
    FreeMediaType(*this);
    const HRESULT hr = CopyMediaType(this, &type);
    // The failed copy has already cleared both owned pointers, so resetting to defaults leaks
    // nothing.
    if (FAILED(hr)) InitMediaType();
    return hr;
}

void CMediaType::SetSampleSize(ULONG cbSize) {
    if (cbSize == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = cbSize;
    }
}

// Answers FALSE for cb 0 as well, since AllocFormatBuffer then frees the old block and returns
// null.
BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG cb) {
    BYTE* pBlock = AllocFormatBuffer(cb);
    if (pBlock == nullptr) return FALSE;
    if (cb != 0) std::memcpy(pBlock, pFormat, cb);
    return TRUE;
}

// A block of the same size is reused with its old bytes still in it. Otherwise the old block is
// freed even when the new allocation fails, leaving the type without a format.
BYTE* CMediaType::AllocFormatBuffer(ULONG cb) {
    if (cb == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    if (pbFormat != nullptr && cbFormat == cb) return pbFormat;
    auto* pBlock = static_cast<BYTE*>(CoTaskMemAlloc(cb));
    ResetFormatBuffer();
    if (pBlock == nullptr) return nullptr;
    pbFormat = pBlock;
    cbFormat = cb;
    return pBlock;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat != nullptr) CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

// A missing subtype alone does not make a type partial.
bool CMediaType::IsPartiallySpecified() const {
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL);
}

// GUID_NULL in pPartial matches anything. A partial type with only its major type set accepts
// every subtype and format of it; once a format type is set, the format bytes must be equal too.
bool CMediaType::MatchesPartial(const CMediaType* pPartial) const {
    if (!IsEqualGUID(pPartial->majortype, GUID_NULL) &&
        !IsEqualGUID(majortype, pPartial->majortype)) {
        return false;
    }
    if (!IsEqualGUID(pPartial->subtype, GUID_NULL) && !IsEqualGUID(subtype, pPartial->subtype)) {
        return false;
    }
    if (!IsEqualGUID(pPartial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(formattype, pPartial->formattype)) return false;
        if (cbFormat != pPartial->cbFormat) return false;
        if (cbFormat != 0 && std::memcmp(pbFormat, pPartial->pbFormat, cbFormat) != 0) {
            return false;
        }
    }
    return true;
}

// Overwrites the pointers without freeing them, so call it only when the type owns nothing.
// Zeroing makes the GUIDs GUID_NULL.
void CMediaType::InitMediaType() {
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

BOOL SetStreamMediaType(CMediaType* pmt, const GUID& subtype, const BYTE* pFormat, ULONG cbFormat) {
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&FORMAT_None);
    pmt->SetTemporalCompression(FALSE);
    pmt->SetSampleSize(1);
    // An empty format counts as success here, while SetFormat would answer FALSE for it.
    if (cbFormat == 0) return TRUE;
    return pmt->SetFormat(pFormat, cbFormat);
}

void FreeMediaType(AM_MEDIA_TYPE& type) {
    if (type.pbFormat != nullptr) {
        CoTaskMemFree(type.pbFormat);
        type.pbFormat = nullptr;
    }
    type.cbFormat = 0;
    if (type.pUnk != nullptr) {
        type.pUnk->Release();
        type.pUnk = nullptr;
    }
}

void DeleteMediaType(AM_MEDIA_TYPE* pType) {
    if (pType == nullptr) return;
    FreeMediaType(*pType);
    CoTaskMemFree(pType);
}

// Overwrites pDest without freeing what it held, so the caller must empty it first. A source with
// a length but no block, or a block but no length, is copied as having no format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSource) {
    *pDest = *pSource;
    if (pSource->cbFormat != 0 && pSource->pbFormat != nullptr) {
        pDest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pSource->cbFormat));
        if (pDest->pbFormat == nullptr) {
            pDest->cbFormat = 0;
            // The structure copy brought over the source's pointer, but no reference has been
            // taken yet; left in place, a later FreeMediaType would release one that belongs to
            // the source.
            pDest->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pDest->pbFormat, pSource->pbFormat, pSource->cbFormat);
    } else {
        pDest->pbFormat = nullptr;
        pDest->cbFormat = 0;
    }
    if (pDest->pUnk != nullptr) pDest->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSource) {
    auto* pType = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (pType == nullptr) return nullptr;
    if (FAILED(CopyMediaType(pType, pSource))) {
        // A failed copy leaves nothing owned inside, so freeing the structure is enough.
        CoTaskMemFree(pType);
        return nullptr;
    }
    return pType;
}
