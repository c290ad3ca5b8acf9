#include "io/read_ahead.h"

#include <algorithm>
#include <memory>

namespace zembrel::cli {
namespace {

// Readers of a file read at its places.
constexpr std::uint64_t kPlaceReaders = 2;

}  // namespace

ReadAhead::ReadAhead(InputFile& input, std::size_t bufferBytes, std::size_t recordBytes, bool threaded, Look look)
    : m_input(input),
      m_bufferBytes(bufferBytes),
      m_recordBytes(recordBytes),
      m_atPlace(input.ReadsAtPlace()),
      m_look(std::move(look)) {
    m_carry.reserve(recordBytes);
    m_input.Start();  // the start, which a read at a place takes from memory
    m_slots.push_back(std::make_unique<Slot>(bufferBytes));
    if (!threaded) return;
    for (std::size_t i = 1; i < kBuffers; ++i) m_slots.push_back(std::make_unique<Slot>(bufferBytes));
    const std::uint64_t readers = m_atPlace ? kPlaceReaders : 1;
    try {
        for (std::uint64_t i = 0; i < readers; ++i) m_threads.push_back(StartHelperThread([this] { Run(); }));
    } catch (const std::system_error&) {
        // No thread to be had: the plain path, or the readers that started,
        // which take every buffer between them.
        if (m_threads.empty()) m_slots.resize(1);
    }
}

void ReadAhead::HoldReaders(bool held) {
    m_held.store(held);
    m_signal.Wake();
}

ReadAhead::~ReadAhead() {
    m_stopping.store(true);
    m_signal.Wake();
    // A read waiting for a pipe or a terminal that sends nothing more
    // would keep the run from ending (on a failure, say).
    if (!m_threads.empty()) m_input.InterruptReads();
    for (std::thread& thread : m_threads) JoinHelper(thread);
}

std::span<const std::uint8_t> ReadAhead::Next() {
    if (m_ended) return {};
    if (m_threads.empty()) {
        Slot& slot = *m_slots[0];
        if (m_input.Live()) {
            FillLive(slot);
        } else {
            slot.size = m_input.ReadFull(slot.buffer.Span());
            slot.last = slot.size < m_bufferBytes;
        }
        m_ended = slot.last;
        m_looked = m_look && m_look({slot.buffer.Data(), slot.size});
        return {slot.buffer.Data(), slot.size};
    }
    const std::uint64_t taken = m_taken.load();  // this thread's own count
    Slot& slot = *m_slots[taken % kBuffers];
    // Its slot is free (the buffer before the one given last is). Not read
    // yet and not taken by a reader: a reader waits for a CPU, or is
    // held, and this thread reads it at its place rather than wait.
    std::uint64_t unclaimed = taken;
    if (slot.holds.load() != taken + 1 && m_atPlace && m_claimed.compare_exchange_strong(unclaimed, taken + 1)) {
        Fill(taken);
    }
    m_signal.Wait([&] { return slot.holds.load() == taken + 1; });
    // The read of this buffer failed: nothing after it is given.
    if (slot.failure) std::rethrow_exception(slot.failure);
    const std::size_t size = slot.size;
    m_looked = slot.looked;
    m_ended = slot.last;
    m_taken.store(taken + 1);  // and the buffer given before is free
    m_signal.Wake();
    return {slot.buffer.Data(), size};
}

void ReadAhead::Run() {
    for (;;) {
        std::uint64_t n = 0;
        // Buffer n goes where buffer n - kBuffers was, which is free once
        // the buffer after it was given.
        m_signal.Wait([&] {
            n = m_claimed.load();
            return m_stopping.load() || m_end.load() < n ||
                   (!m_held.load() && (n < kBuffers || m_taken.load() >= n - kBuffers + 2));
        });
        if (m_stopping.load() || m_end.load() < n) return;
        // Taken by the other reader, or by Next, meanwhile: on to the next.
        if (!m_claimed.compare_exchange_strong(n, n + 1)) continue;
        if (!Fill(n)) return;
    }
}

bool ReadAhead::Fill(std::uint64_t n) {
    Slot& slot = *m_slots[n % kBuffers];
    bool more = false;
    try {
        if (m_input.Live()) {
            FillLive(slot);
        } else {
            const std::span<std::uint8_t> span = slot.buffer.Span();
            slot.size = m_atPlace ? m_input.ReadFullAt(n * m_bufferBytes, span) : m_input.ReadFull(span);
            slot.last = slot.size < m_bufferBytes;
        }
        slot.looked = m_look && m_look({slot.buffer.Data(), slot.size});
        slot.failure = nullptr;
        more = !slot.last;
    } catch (...) {
        slot.failure = std::current_exception();
    }
    if (!more) {
        // The end, or a failure: no reader need read anything after it.
        std::uint64_t end = m_end.load();
        while (n < end && !m_end.compare_exchange_weak(end, n)) {
        }
    }
    slot.holds.store(n + 1);
    m_signal.Wake();
    return more;
}

void ReadAhead::FillLive(Slot& slot) {
    std::uint8_t* const data = slot.buffer.Data();
    std::size_t size = m_carry.size();
    std::copy(m_carry.begin(), m_carry.end(), data);
    m_carry.clear();
    slot.last = false;
    while (size < m_bufferBytes) {
        const std::size_t wanted = m_bufferBytes - size;
        const std::size_t got = m_input.ReadSome({data + size, wanted});
        if (got == 0) {
            slot.last = true;  // the end: the part of a record is the input's last bytes
            break;
        }
        size += got;
        // A read short of what was asked found nothing more ready: what
        // has come goes on, once it makes a whole record.
        if (got < wanted && size >= m_recordBytes) break;
    }
    if (!slot.last) {
        const std::size_t part = size % m_recordBytes;
        size -= part;
        m_carry.assign(data + size, data + size + part);
    }
    slot.size = size;
}

}  // namespace zembrel::cli
