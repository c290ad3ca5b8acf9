// Media types in COM task memory: CMediaType owns its format block, and the
// free functions handle the AM_MEDIA_TYPE records that pass between pins.
#pragma once

#include <windows.h>
#include <strmif.h>

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* pMajorType);
    CMediaType(const AM_MEDIA_TYPE& type);  // a copy; IsValid() is false if it ran out of memory
    CMediaType(const CMediaType& type);
    ~CMediaType();

    CMediaType& operator=(const AM_MEDIA_TYPE& type);
    CMediaType& operator=(const CMediaType& type);

    // Equal major type, subtype and format type, and equal format blocks.
    bool operator==(const CMediaType& type) const;
    bool operator!=(const CMediaType& type) const { return !(*this == type); }

    // A deep copy of type; E_OUTOFMEMORY leaves this type empty.
    HRESULT Set(const AM_MEDIA_TYPE& type);
    bool IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

    const GUID* Type() const { return &majortype; }
    const GUID* Subtype() const { return &subtype; }
    const GUID* FormatType() const { return &formattype; }
    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }

    void SetType(const GUID* pType) { majortype = *pType; }
    void SetSubtype(const GUID* pType) { subtype = *pType; }
    void SetFormatType(const GUID* pType) { formattype = *pType; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }
    // A nonzero size means fixed-size samples of that many bytes.
    void SetSampleSize(ULONG cbSize);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }

    // Copies cb bytes into a block of the type's own; FALSE when out of
    // memory, leaving the type without a block.
    BOOL SetFormat(const BYTE* pFormat, ULONG cb);
    // A block of cb bytes of the type's own, or null when out of memory.
    BYTE* AllocFormatBuffer(ULONG cb);
    void ResetFormatBuffer();

    // GUID_NULL in the major type or subtype counts as a wildcard.
    bool IsPartiallySpecified() const;
    bool MatchesPartial(const CMediaType* pPartial) const;

private:
    void InitMediaType();
};

// Makes *pmt a MEDIATYPE_Stream type of that subtype, as every stream pin
// here offers one: a byte stream (fixed samples of one byte, no temporal
// compression), FORMAT_None, and the cbFormat bytes at pFormat as its block
// (none when cbFormat is 0). FALSE when the block could not be had (out of
// memory): the type then stands without a block.
BOOL SetStreamMediaType(CMediaType* pmt, const GUID& subtype, const BYTE* pFormat = nullptr, ULONG cbFormat = 0);

// Frees the format block and the held interface of a media type record.
void FreeMediaType(AM_MEDIA_TYPE& type);
// Frees a media type record in task memory with what it holds; null is allowed.
void DeleteMediaType(AM_MEDIA_TYPE* pType);
// A deep copy into *pDest, whose own contents are not freed.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSource);
// A deep copy in task memory, or null when out of memory.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSource);
