/*
 * Builds a table of programs from PAT packets and fills in each program from its PMT. A PMT packet
 * is recognised only by the PMT PIDs gathered so far, so one that comes before its PAT is passed
 * over. Programs are added or updated but not removed, even when a later PAT omits them.
 */
#include "program_map.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cycle_time.h"
#include "transport_tables.h"

namespace zembrel {

void ProgramMap::Add(const std::uint8_t* packet) {
    const std::uint32_t header = LoadBigEndian32(packet);
    // The PID is the low 13 bits of the second and third bytes: header 0x47010020 gives 0x0100.
    const auto pid = static_cast<std::uint16_t>((header >> 8) & 0x1FFF);
    const bool isPmt = std::any_of(m_programs.begin(), m_programs.end(),
                                   [pid](const MappedProgram& program) { return program.pmtPid == pid; });
    if (pid != 0 && !isPmt) return;
    const PacketFields fields = LocatePacketFields(header, packet, kTransportPacketSize);
    if (fields.cbPayload == 0) return;
    const std::uint8_t* payload = packet + 4 + fields.cbField;

    if (pid == 0) {
        ReadPat(payload, fields.cbPayload, [this](std::uint16_t number, std::uint16_t pmtPid) {
            const auto known = std::find_if(m_programs.begin(), m_programs.end(),
                                            [number](const MappedProgram& program) { return program.number == number; });
            // A repeated PAT updates the entry in place, which keeps the streams already read. At
            // kMaxPrograms new numbers are ignored, while known ones still follow a changed PMT
            // PID.
            if (known != m_programs.end()) {
                known->pmtPid = pmtPid;
            } else if (m_programs.size() < kMaxPrograms) {
                MappedProgram program;
                program.number = number;
                program.pmtPid = pmtPid;
                m_programs.push_back(std::move(program));
            }
        });
        return;
    }
    // Several programs may share a PMT PID: each reads the section that is
    // its own.
    for (MappedProgram& program : m_programs) {
        if (program.pmtPid != pid) continue;
        std::optional<ProgramMapSection> pmt;
        ReadPmt(payload, fields.cbPayload, program.number, &pmt);
        // Without a section for this program, what an earlier PMT gave stays.
        if (!pmt) continue;
        program.pmtFound = true;
        program.pcrPid = pmt->wPcrPid;
        // PMTs repeat, so appending without this would list each stream again.
        program.streams.clear();
        ReadElementaryStreams(*pmt, [&program](std::uint16_t streamPid, std::uint8_t type) {
            program.streams.push_back({streamPid, type});
        });
    }
}

}  // namespace zembrel
