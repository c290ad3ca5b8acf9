// The spacing of packets as convert and unwrap read them: 188-byte
// transport packets, or records (192 or 204 bytes, say) that each hold one
// whose sync byte sits at a fixed place (RecordLayout).
//
// SyncWatch tells damaged packets from lost sync. A packet that lacks the
// 0x47 sync byte among packets that have it is damaged: it stays where it
// is and is converted as it is. Three packets in a row without it mean the
// spacing was lost (bytes went missing or were added): from there every
// packet is out of step, until four in a row have it again.
//
// Resync (--resync) repairs the spacing: where it was lost, it drops the
// bytes up to the next run of sync bytes a record apart and goes on from
// there; damaged packets (one or two in a row without the sync byte, two
// records in step after them) are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "report/messages.h"

namespace zembrel::cli {

// Where the packets' sync bytes are: one each recordBytes, at syncAt in
// the record.
struct RecordLayout {
    std::size_t recordBytes = 188;
    std::size_t syncAt = 0;
};

class SyncWatch {
public:
    SyncWatch() = default;
    explicit SyncWatch(RecordLayout layout) : m_layout(layout) {}

    // The next count records at packets, one a layout's record bytes.
    void Add(const std::uint8_t* packets, std::size_t count);
    // The same for count packets known to begin with the sync byte each
    // (EveryPacketSynced), without reading them again.
    void AddSynced(std::size_t count);
    // The next bytes of the stream, cut anywhere: the packets they
    // complete (a packet is counted once its 188 bytes are all there).
    void AddBytes(std::span<const std::uint8_t> bytes);
    // The end of the stream.
    void Finish();

    std::uint64_t Packets() const { return m_packets; }
    // Packets without the sync byte among packets in step.
    std::uint64_t Damaged() const { return m_damaged; }
    std::uint64_t FirstDamaged() const { return m_firstDamaged; }
    // How often the spacing was lost, where first, and the packets read
    // while it was lost.
    std::uint64_t Losses() const { return m_losses; }
    std::uint64_t FirstLoss() const { return m_firstLoss; }
    std::uint64_t OutOfStep() const { return m_outOfStep; }

    const RecordLayout& Layout() const { return m_layout; }

private:
    RecordLayout m_layout;
    std::uint64_t m_packets = 0;
    std::uint64_t m_damaged = 0, m_firstDamaged = 0;
    std::uint64_t m_losses = 0, m_firstLoss = 0, m_outOfStep = 0;
    bool m_lost = false;
    std::uint64_t m_run = 0;  // in step: packets in a row without sync; lost: with it
    // AddBytes: the first byte of the packet begun and not yet complete,
    // and the bytes it still lacks (0: none begun).
    std::uint8_t m_begunFirst = 0;
    std::size_t m_begunLacks = 0;
};

class Resync {
public:
    // What becomes of a record whose end is out of step: the next run of
    // sync bytes begins inside it (bytes went missing in it, or added ahead
    // of its sync byte). kKeepRecord keeps its bytes as one record, as
    // convert does; kDropRecord drops them, so that no record known to be
    // cut short is given out (unwrap). Bytes added inside a record, and a
    // loss that lands the next sync byte where added bytes would, leave the
    // spacing of the record before as it was: that record goes out as it
    // stands.
    enum class ShortRecord { kKeepRecord, kDropRecord };

    Resync() = default;
    Resync(RecordLayout layout, ShortRecord shortRecord) : m_layout(layout), m_shortRecord(shortRecord) {}

    // Takes the next bytes of the input; appends to out the whole records
    // now known to be in step. At the end (last) it also appends what is
    // left: the whole records and then a partial last record that begins
    // in step, whose size it returns.
    std::size_t Feed(std::span<const std::uint8_t> bytes, bool last, std::vector<std::uint8_t>& out);

    // How often the spacing was repaired, the bytes dropped, and where in
    // the input the first were.
    std::uint64_t Repairs() const { return m_repairs; }
    std::uint64_t DroppedBytes() const { return m_dropped; }
    std::uint64_t FirstDrop() const { return m_firstDrop; }

private:
    RecordLayout m_layout;
    ShortRecord m_shortRecord = ShortRecord::kKeepRecord;
    std::vector<std::uint8_t> m_carry;  // bytes not yet judged
    std::uint64_t m_carryAt = 0;        // their position in the input
    std::uint64_t m_repairs = 0, m_dropped = 0, m_firstDrop = 0;
};

// True when every whole 188-byte packet of data begins with the sync byte.
bool EveryPacketSynced(std::span<const std::uint8_t> data);

}  // namespace zembrel::cli
