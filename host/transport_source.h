// CTransportSource: a push source that reads a transport stream through a
// callback and delivers it downstream from a streaming thread of its own,
// one read of kSourceReadBytes a sample (the last sample shorter), on one
// output pin of type MEDIATYPE_Stream / MEDIASUBTYPE_MPEG2_TRANSPORT. The
// reads are made on another thread of its own, into the samples, a sample
// or two ahead of the one being delivered, in order. The
// reads are not cut at packets: as a file, network or capture source does,
// it leaves putting packets together to the filter downstream.
//
// Samples carry times from the byte offset at the nominal rate of the
// converter's starting pace, media times that are byte offsets, a sync
// point each, and a discontinuity on the first. End of stream follows the
// last sample. Delivery starts when the graph runs, so that every filter
// downstream has left the stopped state; a stop ends it and joins the
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "comptr.h"

#include "basefilter.h"
#include "pushpin.h"

// Fills the buffer completely, or up to the end of the input, and returns
// the bytes read. An exception ends the stream; its text is kept as the
// reason (ErrorText). Called on the source's reading thread, one call at a
// time, and never again after the end or an exception.
using TransportReader = std::function<std::size_t(std::span<std::uint8_t>)>;

// The bytes of one read and one sample: 1 MiB, not a whole number of
// packets.
inline constexpr std::size_t kSourceReadBytes = std::size_t{1} << 20;

class CTransportSource;

// Delivers from the time the graph runs.
class CTransportSourcePin final : public CPushPin {
public:
    CTransportSourcePin(CTransportSource* pSource, CCritSec* pLock, HRESULT* phr);
    ~CTransportSourcePin() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

private:
    void Stream() override;
    void Fail(HRESULT hr, const std::string& text);

    CTransportSource* const m_pSource;
};

class CTransportSource final : public CBaseFilter {
public:
    // A new source, held by the one reference returned; null when out of
    // memory.
    static ComPtr<CTransportSource> Create(TransportReader reader);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // What the streaming thread has done so far; safe on any thread.
    std::uint64_t BytesRead() const { return m_cbRead.load(); }
    std::uint64_t BytesDelivered() const { return m_cbDelivered.load(); }
    std::uint64_t SamplesDelivered() const { return m_cSamples.load(); }
    // Why the stream stopped early, or empty; read it after the stop. A
    // stop while samples are still coming may leave a reason too.
    std::string ErrorText() const;

private:
    friend class CTransportSourcePin;
    explicit CTransportSource(TransportReader reader);

    CCritSec m_csFilter;
    TransportReader m_Reader;
    std::unique_ptr<CTransportSourcePin> m_pPin;
    std::atomic<std::uint64_t> m_cbRead{0};
    std::atomic<std::uint64_t> m_cbDelivered{0};
    std::atomic<std::uint64_t> m_cSamples{0};
    mutable std::mutex m_csError;
    std::string m_ErrorText;
};
