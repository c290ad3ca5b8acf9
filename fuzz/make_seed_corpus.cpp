// Writes the seed corpus of the fuzz targets: small generated streams with
// program association, program map and PCR packets, and damaged packets, in
// the input layout of each target. Usage: make_seed_corpus DIRECTORY
// (one subdirectory per target, created if missing).
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "transport_stream.h"

namespace {

using zembrel::ConversionState;
using zembrel::fuzz::ByteWriter;
using namespace zembrel::testkit;

// A packet whose header takes pid and adaptation_field_control, then body
// from packet byte 4 on, then 0xFF stuffing.
Bytes Packet(std::uint16_t pid, std::uint8_t adaptationFieldControl, const Bytes& body, std::uint8_t sync = 0x47) {
    return TsPacket(PacketHeader{.pid = pid, .adaptationFieldControl = adaptationFieldControl, .syncByte = sync}, {},
                    body);
}

// Program 1 announced on PMT PID 0x0100 with its PCRs on 0x0101, PCRs 100
// packets' worth of time apart, null packets between.
std::vector<Bytes> ProgramStream() {
    std::vector<Bytes> s;
    s.push_back(PatPacket(1, 0x0100));
    s.push_back(PmtPacket(0x0100, 1, 0x0101));
    std::uint64_t pcr = 27'000'000;
    for (int i = 0; i < 4; ++i) {
        s.push_back(PcrPacket(0x0101, pcr));
        s.push_back(NullPacket());
        pcr += 5'400;
    }
    return s;
}

// Packets that each break a rule of a sound stream.
std::vector<Bytes> DamagedStream() {
    return {
        Packet(0x0000, 3, {0xB7}),                    // adaptation field to the packet's end
        Packet(0x0000, 3, {0xB8}),                    // adaptation field past the packet's end
        Packet(0x0FFF, 2, {0xB8, 0x10, 0xFF}),        // PCR field stated past the end
        Packet(0x0FFF, 3, {0x06, 0x10}),              // PCR field too short
        Packet(0x0000, 1, {0xB7}),                    // pointer_field past the payload
        Packet(0x0000, 1, {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC0}),  // not yet applicable
        Packet(0x0000, 1, {0x00, 0x00, 0xB0, 0x09}),  // no programs
        Packet(0x0000, 1, {0x00, 0x00, 0xBF, 0xFF, 0x00, 0x01, 0xC1, 0x00, 0x00}),  // entries run off
        Packet(0x006E, 1, {0xB0, 0x02}),              // PMT cut off by its pointer_field
        Packet(0x0100, 0, {}, 0x00),                  // no sync byte, no adaptation field or payload
        PcrPacket(0x0FFF, 2'576'980'377'599),          // the last PCR before the wrap
        PcrPacket(0x0FFF, 0),
    };
}

Bytes Concat(const std::vector<Bytes>& packets) {
    Bytes all;
    for (const Bytes& p : packets) Append(all, p);
    return all;
}

// An input of the ConvertPackets target.
Bytes ConvertInput(const Bytes& packets, std::uint8_t mode, std::array<std::uint32_t, 3> record,
                   std::uint8_t split) {
    ByteWriter w;
    zembrel::fuzz::WriteState(w, ConversionState{});
    w.U8(mode);
    for (std::uint32_t v : record) w.U32(v);
    w.U8(0);  // unsafe record choice
    w.U16(static_cast<std::uint16_t>(packets.size() / kPacketBytes));
    w.U8(split);
    w.U8(0xA5);  // canary
    w.Bytes(packets);
    return w.Data();
}

Bytes StateThen(const ConversionState& state, std::initializer_list<std::uint8_t> prefix, const Bytes& rest) {
    ByteWriter w;
    zembrel::fuzz::WriteState(w, state);
    w.Bytes(Bytes(prefix));
    w.Bytes(rest);
    return w.Data();
}

bool Write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seed_corpus DIRECTORY\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    bool ok = true;

    const Bytes program = Concat(ProgramStream());
    const Bytes damaged = Concat(DamagedStream());
    const std::filesystem::path convert = root / "fuzz_convert_packets";
    ok &= Write(convert, "program-default", ConvertInput(program, 0, {0, 0, 0}, 3));
    ok &= Write(convert, "damaged-default", ConvertInput(damaged, 0, {0, 0, 0}, 0));
    // Built records: offset 0 (packet over the header), and 8 + 188 in 220.
    ok &= Write(convert, "program-offset0", ConvertInput(program, 1, {0, 176, 4}, 5));
    ok &= Write(convert, "damaged-wide", ConvertInput(damaged, 1, {8, 176, 24}, 7));
    ok &= Write(convert, "program-raw", ConvertInput(program, 2, {4, 188, 192}, 1));

    // The readers of the tables side by side, on both streams and on them
    // joined, in calls of 3 and of 256 packets.
    const std::filesystem::path views = root / "fuzz_program_views";
    ok &= Write(views, "program", Concat({Bytes{2}, program}));
    ok &= Write(views, "damaged", Concat({Bytes{255}, damaged}));
    ok &= Write(views, "joined", Concat({Bytes{2}, program, damaged, program}));

    // The sample assembler: the stream in odd samples into small buffers,
    // with and without stream time and breaks.
    const std::filesystem::path assembler = root / "fuzz_sample_assembler";
    ok &= Write(assembler, "program-odd-samples", Concat({Bytes{1, 3, 17, 0, 1, 23, 200, 5, 7, 188, 9}, program}));
    ok &= Write(assembler, "joined-breaks", Concat({Bytes{3, 0, 0, 187, 64, 1, 2, 255, 3, 100, 0}, program, damaged, program}));

    // Payloads and fields start 4 bytes into a packet (after the header).
    auto payloadOf = [](const Bytes& packet) { return Bytes(packet.begin() + 4, packet.end()); };
    const std::filesystem::path pat = root / "fuzz_parse_pat";
    const std::filesystem::path pmt = root / "fuzz_parse_pmt";
    const std::filesystem::path pcr = root / "fuzz_parse_pcr";
    const std::vector<Bytes> programPackets = ProgramStream();
    const std::vector<Bytes> damagedPackets = DamagedStream();
    ok &= Write(pat, "one-program", StateThen({}, {}, payloadOf(programPackets[0])));
    ok &= Write(pat, "two-programs-network-first",
                StateThen({}, {}, SectionPayload(PatSection({{0, 0x0010}, {1, 0x0100}, {2, 0x0200}}))));
    ok &= Write(pat, "pointer-only", StateThen({}, {0x00}, {}));
    for (std::size_t i = 4; i < 8; ++i) {
        ok &= Write(pat, "damaged-" + std::to_string(i), StateThen({}, {}, payloadOf(damagedPackets[i])));
    }

    ConversionState program1{};
    program1.wPmtPid = 0x0100;
    ok &= Write(pmt, "program-1", StateThen(program1, {}, payloadOf(programPackets[1])));
    ok &= Write(pmt, "pointer-3",
                StateThen({}, {0x03, 0xFF, 0xFF, 0xFF, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01},
                          {}));
    ok &= Write(pmt, "cut-off", StateThen({}, {}, payloadOf(damagedPackets[8])));

    // PCRs from a new converter and from one that already holds a reference.
    ConversionState tracking{};
    tracking.dwPacketCount = 105;
    tracking.dwPacketCountAtPcr = 5;
    tracking.llLastPcr = 27'000'000;
    tracking.llLastPcrPosition = zembrel::PcrPosition(5);
    ok &= Write(pcr, "first", StateThen({}, {0x00}, PcrField(27'000'000)));
    ok &= Write(pcr, "estimate", StateThen(tracking, {0x00}, PcrField(27'270'000)));
    ok &= Write(pcr, "stated-long", StateThen(tracking, {0xB7}, PcrField(2'576'980'377'599)));
    ok &= Write(pcr, "short", StateThen({}, {0x00}, {0x06, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E}));
    ok &= Write(pcr, "no-flag", StateThen(tracking, {0x00}, {0x07, 0x00, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}));

    if (!ok) {
        std::fprintf(stderr, "make_seed_corpus: cannot write the corpus under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
