#include "io/packet_sync.h"

#include <algorithm>

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacket = 188;  // of a transport stream, as EveryPacketSynced reads it
constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint64_t kLossRun = 3;    // in a row without sync: the spacing is lost
constexpr std::uint64_t kRegainRun = 4;  // in a row with it: the spacing is back
// Sync bytes 188 apart that a repair looks for, the first included: as
// many as a regained spacing needs.
constexpr std::size_t kRepairRun = kRegainRun;

}  // namespace

void SyncWatch::Add(const std::uint8_t* packets, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++m_packets) {
        const bool synced = packets[i * m_layout.recordBytes + m_layout.syncAt] == kSyncByte;
        if (!m_lost) {
            if (!synced) {
                if (++m_run < kLossRun) continue;
                // The run began kLossRun - 1 packets ago: the spacing was lost there.
                m_lost = true;
                if (m_losses++ == 0) m_firstLoss = m_packets + 1 - kLossRun;
                m_outOfStep += kLossRun;
                m_run = 0;
            } else if (m_run != 0) {
                if (m_damaged == 0) m_firstDamaged = m_packets - m_run;
                m_damaged += m_run;
                m_run = 0;
            }
            continue;
        }
        if (!synced) {
            m_outOfStep += m_run + 1;
            m_run = 0;
        } else if (++m_run == kRegainRun) {
            m_lost = false;
            m_run = 0;
        }
    }
}

void SyncWatch::AddBytes(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    if (m_begunLacks != 0) {
        if (bytes.size() < m_begunLacks) {
            m_begunLacks -= bytes.size();
            return;
        }
        Add(&m_begunFirst, 1);
        at = m_begunLacks;
        m_begunLacks = 0;
    }
    const std::size_t whole = (bytes.size() - at) / kPacket;
    Add(bytes.data() + at, whole);
    at += whole * kPacket;
    if (at < bytes.size()) {
        m_begunFirst = bytes[at];
        m_begunLacks = kPacket - (bytes.size() - at);
    }
}

void SyncWatch::AddSynced(std::size_t count) {
    if (count == 0) return;
    if (!m_lost) {
        // A run without sync before this ends here: those packets were damaged.
        if (m_run != 0) {
            if (m_damaged == 0) m_firstDamaged = m_packets - m_run;
            m_damaged += m_run;
            m_run = 0;
        }
    } else if (m_run + count >= kRegainRun) {
        m_lost = false;
        m_run = 0;
    } else {
        m_run += count;
    }
    m_packets += count;
}

bool EveryPacketSynced(std::span<const std::uint8_t> data) {
    const std::size_t count = data.size() / kPacket;
    bool synced = true;
    for (std::size_t i = 0; i < count; ++i) synced &= data[i * kPacket] == kSyncByte;
    return synced;
}

void SyncWatch::Finish() {
    if (m_lost) {
        m_outOfStep += m_run;  // too few sync bytes in a row to mean much
    } else if (m_run != 0) {
        if (m_damaged == 0) m_firstDamaged = m_packets - m_run;
        m_damaged += m_run;
    }
    m_run = 0;
}

std::size_t Resync::Feed(std::span<const std::uint8_t> bytes, bool last, std::vector<std::uint8_t>& out) {
    m_carry.insert(m_carry.end(), bytes.begin(), bytes.end());
    const std::size_t record = m_layout.recordBytes;
    const std::size_t syncAt = m_layout.syncAt;
    const std::size_t size = m_carry.size();
    const std::uint8_t* data = m_carry.data();
    const auto synced = [&](std::size_t at) { return data[at + syncAt] == kSyncByte; };
    // Sync bytes a record apart from the record at, as far as the bytes
    // reach (at the end) or over the whole run looked for.
    const auto inStep = [&](std::size_t at, std::size_t from, std::size_t run) {
        for (std::size_t k = from; k < run && at + k * record + syncAt < size; ++k) {
            if (!synced(at + k * record)) return false;
        }
        return true;
    };
    // A record without its sync byte among records in step: two in a row
    // at most (three mean the spacing was lost), then two in step.
    const auto damagedInStep = [&](std::size_t at) {
        return size - at > record && (inStep(at, 1, 3) || inStep(at, 2, 4));
    };
    // The record at is where the spacing puts it: its sync byte, or a
    // damaged packet; a record too short to hold it counts.
    const auto inPlace = [&](std::size_t at) { return at + syncAt >= size || synced(at) || damagedInStep(at); };
    // Where a run of sync bytes begins, from from up to before end; end
    // when there is none.
    const auto nextRun = [&](std::size_t from, std::size_t end) {
        std::size_t next = from;
        while (next < end && !(synced(next) && inStep(next, 1, kRepairRun))) ++next;
        return next;
    };
    const auto drop = [&](std::size_t at, std::size_t count) {
        if (m_dropped == 0) m_firstDrop = m_carryAt + at;
        m_dropped += count;
    };
    const bool dropShort = m_shortRecord == ShortRecord::kDropRecord;
    const std::size_t lookAhead = kRepairRun * record;
    // Dropping a short record looks at the record after it too.
    const std::size_t judged = lookAhead + (dropShort ? record : 0);
    std::size_t at = 0;
    while (size - at >= (last ? record : judged)) {
        // In step, a damaged packet before packets in step, or the last
        // record, which ends where the input does.
        const bool endsInput = last && size - at == record;
        if (endsInput || (syncAt < size - at && synced(at)) || damagedInStep(at)) {
            if (dropShort && !endsInput && !inPlace(at + record)) {
                // Out of step after it: when the next run begins inside this
                // record, it lost bytes (or they were added ahead of its
                // sync byte) and is not whole.
                const std::size_t next = nextRun(at + 1, std::min(at + record, size - syncAt));
                if (next < at + record) {
                    drop(at, next - at);
                    ++m_repairs;
                    at = next;
                    continue;
                }
            }
            out.insert(out.end(), data + at, data + at + record);
            at += record;
            continue;
        }
        // Lost: the next place where a run of sync bytes begins.
        const std::size_t searchEnd = last ? size - std::min(size, syncAt) : size - lookAhead + 1;
        const std::size_t next = nextRun(at + 1, std::max(searchEnd, at + 1));
        // At the end with no run found, the bytes too few to hold a sync
        // byte are broken as well, not the start of a record.
        const std::size_t stop = last && next >= searchEnd ? size : std::max(next, at + 1);
        drop(at, stop - at);
        if (stop < searchEnd) ++m_repairs;
        at = stop;
        if (stop >= searchEnd && !last) break;  // look on once more bytes have come
    }
    std::size_t partial = 0;
    if (last && at < size) {
        // Less than a record left: a partial record when it begins as one
        // (or is too short to tell), else broken bytes.
        partial = size - at;
        if (at + syncAt < size && !synced(at)) {
            drop(at, partial);
            partial = 0;
        } else {
            out.insert(out.end(), data + at, data + size);
        }
        at = size;
    }
    m_carry.erase(m_carry.begin(), m_carry.begin() + static_cast<std::ptrdiff_t>(at));
    m_carryAt += at;
    return partial;
}

}  // namespace zembrel::cli
