// Pieces of inspect, in-process: the JSON writer's commas and escapes and
// its fields as a value,
// format detection on damaged and edge-case starts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "report/json_writer.h"
#include "stream_format.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;

TEST(JsonWriter, CommasNestingAndEscapes) {
    JsonWriter json;
    json.BeginObject().Key("a").Number(std::uint64_t{1}).Key("b").BeginArray();
    json.String("x\"y\\z\n\x01").BeginObject().EndObject().Null().Bool(false).EndArray();
    json.Key("c").Number(0.5, 2).Key("d").Number(NAN).EndObject();
    EXPECT_EQ(json.Text(), R"({"a":1,"b":["x\"y\\z\u000a\u0001",{},null,false],"c":0.50,"d":null})");
    JsonWriter zero;
    zero.BeginArray().Number(-0.0004, 3).Number(-0.0006, 3).EndArray();
    EXPECT_EQ(zero.Text(), "[0.000,-0.001]");  // no "-0.000"
}

// A report's fields as a value come out as the same calls would write them,
// in order, each kind and an object inside an object.
TEST(JsonWriter, FieldsOfEveryKindNested) {
    const JsonFields fields = {
        {"count", std::uint64_t{7}},
        {"rate", JsonDecimal{1.23456, 2}},
        {"follows", false},
        {"window", JsonFields{{"low", JsonDecimal{0.5}}, {"inner", JsonFields{{"high", std::uint64_t{9}}}}}},
        {"empty", JsonFields{}},
    };
    JsonWriter json;
    json.BeginObject().Key("first").Bool(true).Fields(fields).Key("last").Null().EndObject();
    EXPECT_EQ(json.Text(), R"({"first":true,"count":7,"rate":1.23,"follows":false,)"
                           R"("window":{"low":0.500000,"inner":{"high":9}},"empty":{},"last":null})");
}

// 192-byte packets: header word from header(i), then a null packet.
Bytes Strides(std::size_t count, std::uint32_t (*header)(std::size_t)) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word = header(i);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
        const Bytes packet = NullPacket(static_cast<std::uint8_t>(i));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

TEST(DetectFormat, DamageAndArrivalTimesNearZero) {
    // Cycle times 1413 ticks apart, two headers and one sync byte damaged.
    Bytes cycle = Strides(300, [](std::size_t i) {
        const std::uint64_t t = i * 1413 % 24'576'000;
        return CycleTimeHeader::FromTicks(t).Encode();
    });
    cycle[10 * 192] = 0xFE;
    cycle[20 * 192 + 2] = 0xFF;
    cycle[30 * 192 + 4] = 0x00;
    EXPECT_EQ(DetectFormat(cycle).format, StreamFormat::kStride1394);

    // 27 MHz arrival times from 0: their top bits stay clear for a second,
    // but the low 12 bits run past 3071.
    const Bytes arrival = Strides(300, [](std::size_t i) { return static_cast<std::uint32_t>(i * 4061); });
    EXPECT_EQ(DetectFormat(arrival).format, StreamFormat::kStride27MHz);

    EXPECT_EQ(DetectFormat(Bytes(100, 0x47)).format, StreamFormat::kUnknown);
    EXPECT_EQ(DetectFormat(NullPacket(0)).format, StreamFormat::kTransport188);
}

}  // namespace
}  // namespace zembrel::cli::test
