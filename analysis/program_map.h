// Every program of a stream's PAT, for inspect: its PMT PID, and from its
// PMT its PCR PID and elementary streams. Read with the conversion's own
// readers (transport_tables.h), so that it agrees with what a conversion
// follows; it follows nothing itself.
#pragma once

#include <cstdint>
#include <vector>

namespace zembrel {

struct MappedStream {
    std::uint16_t pid = 0;
    std::uint8_t streamType = 0;
};

struct MappedProgram {
    std::uint16_t number = 0;
    std::uint16_t pmtPid = 0;
    bool pmtFound = false;  // a PMT of the program was read on its PMT PID
    std::uint16_t pcrPid = 0;
    std::vector<MappedStream> streams;  // of the last PMT read
};

class ProgramMap {
public:
    // Programs kept, in the order the PAT first lists them.
    static constexpr std::size_t kMaxPrograms = 256;

    // The next 188-byte packet: read when it is on PID 0 or on the PMT PID
    // of a program listed so far.
    void Add(const std::uint8_t* packet);

    const std::vector<MappedProgram>& Programs() const { return m_programs; }

private:
    std::vector<MappedProgram> m_programs;
};

}  // namespace zembrel
