// zembrelstride under GStreamer's test harness: buffers of any size give
// the core's conversion byte for byte, with either timing; DISCONT, flush,
// end of stream and an unfinished packet; the caps of both pads; times,
// offsets and flags of the output; byte segments, seeks and queries; the
// status properties and the bus messages.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcr_locked_converter.h"
#include "stride_converter.h"
#include "transport_stream.h"
#include "zembrel_stride.h"

namespace {

using zembrel::testkit::Bytes;
using zembrel::testkit::kPacketBytes;

// A stream of count packets of program 1 (PMT PID 0x0100, PCRs on 0x0101)
// with a PCR every pcrEvery packets (from packet 2 on) that steps step
// 27 MHz periods, a PAT and PMT every 100 packets, a damaged packet now and then and counting
// payloads between.
Bytes MakeStream(std::size_t count, std::size_t pcrEvery = 20, std::uint64_t step = 30'000) {
    Bytes stream;
    std::uint64_t pcr = 1'000'000;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes packet;
        if (i % 100 == 0) {
            packet = zembrel::testkit::PatPacket(1, 0x0100);
        } else if (i % 100 == 1) {
            packet = zembrel::testkit::PmtPacket(0x0100, 1, 0x0101);
        } else if (i % pcrEvery == 2 % pcrEvery) {
            packet = zembrel::testkit::PcrPacket(0x0101, pcr);
            pcr += step;
        } else {
            packet = zembrel::testkit::CountingPacket({0x47, 0x02, 0x00, static_cast<std::uint8_t>(0x10 | (i & 15))});
            packet[5] = static_cast<std::uint8_t>(i);
            packet[6] = static_cast<std::uint8_t>(i >> 8);
            if (i % 97 == 50) packet[0] = 0x00;  // damaged: no sync byte
        }
        zembrel::testkit::Append(stream, packet);
    }
    return stream;
}

// The core's conversion of the whole packets of stream, in one call.
Bytes PacedByCore(const Bytes& stream, const MPEG2_TRANSPORT_STRIDE& record = zembrel::kDefaultStrideFormat) {
    zembrel::CStrideConverter converter;
    converter.SetStrideFormat(record);
    const std::size_t count = stream.size() / kPacketBytes;
    Bytes out(count * record.dwStride);
    converter.ConvertPackets(stream.data(), out.data(), static_cast<std::int32_t>(count));
    return out;
}

Bytes LockedByCore(const Bytes& stream) {
    Bytes out;
    zembrel::CPcrLockedConverter converter(
        [&out](const std::uint8_t* strides, std::size_t bytes) { out.insert(out.end(), strides, strides + bytes); });
    converter.ConvertPackets(stream.data(), stream.size() / kPacketBytes);
    converter.Finish();
    return out;
}

GstBuffer* BufferOf(const std::uint8_t* bytes, std::size_t size) {
    return gst_buffer_new_memdup(bytes, size);
}

class Harness {
public:
    explicit Harness(const char* timing = "pace", guint stride = 192, guint offset = 4) {
        GstElement* element = gst_element_factory_make("zembrelstride", nullptr);
        gst_util_set_object_arg(G_OBJECT(element), "timing", timing);
        g_object_set(element, "stride", stride, "stride-offset", offset, nullptr);
        m_bus = gst_bus_new();
        gst_element_set_bus(element, m_bus);
        m_h = gst_harness_new_with_element(element, "sink", "src");
        gst_object_unref(element);
        gst_harness_set_src_caps_str(m_h, "video/mpegts, systemstream=(boolean)true, packetsize=(int)188");
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        gst_harness_teardown(m_h);
        gst_object_unref(m_bus);
    }

    GstHarness* operator->() const { return m_h; }
    GstHarness* get() const { return m_h; }
    GstElement* Element() const { return m_h->element; }

    GstFlowReturn Push(const std::uint8_t* bytes, std::size_t size, bool discont = false) {
        GstBuffer* buffer = BufferOf(bytes, size);
        if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        return gst_harness_push(m_h, buffer);
    }
    // Pushes stream in buffers of the sizes that next() gives.
    template <class TNext>
    void PushSplit(const Bytes& stream, TNext next) {
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t size = std::min<std::size_t>(next(), stream.size() - at);
            ASSERT_EQ(Push(stream.data() + at, size), GST_FLOW_OK);
            at += size;
        }
    }
    void Eos() { gst_harness_push_event(m_h, gst_event_new_eos()); }
    void Flush() {
        gst_harness_push_event(m_h, gst_event_new_flush_start());
        gst_harness_push_event(m_h, gst_event_new_flush_stop(TRUE));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_BYTES);
        gst_harness_push_event(m_h, gst_event_new_segment(&segment));
    }

    // Every output buffer so far, as one run of bytes; each buffer's
    // offsets checked against the bytes before it.
    Bytes TakeOutput() {
        while (GstBuffer* buffer = gst_harness_try_pull(m_h)) {
            GstMapInfo map;
            EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            EXPECT_NE(map.size, 0u) << "an empty output buffer";
            EXPECT_EQ(GST_BUFFER_OFFSET(buffer), m_outputBytes);
            EXPECT_EQ(GST_BUFFER_OFFSET_END(buffer), m_outputBytes + map.size);
            m_outputBytes += map.size;
            m_output.insert(m_output.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
        return m_output;
    }

    guint64 Uint64(const char* name) const {
        guint64 value = 0;
        g_object_get(m_h->element, name, &value, nullptr);
        return value;
    }
    guint Uint(const char* name) const {
        guint value = 0;
        g_object_get(m_h->element, name, &value, nullptr);
        return value;
    }

    // The element messages of that name on the bus, in order.
    std::vector<GstStructure*> Messages(const char* name) {
        std::vector<GstStructure*> found;
        while (GstMessage* message = gst_bus_pop_filtered(m_bus, GST_MESSAGE_ELEMENT)) {
            const GstStructure* s = gst_message_get_structure(message);
            if (gst_structure_has_name(s, name)) found.push_back(gst_structure_copy(s));
            gst_message_unref(message);
        }
        return found;
    }

private:
    GstHarness* m_h = nullptr;
    GstBus* m_bus = nullptr;
    Bytes m_output;
    guint64 m_outputBytes = 0;
};

struct SplitCase {
    const char* name;
    std::size_t bufferBytes;  // 0: random sizes of 1 to 3000 bytes
    std::size_t packets;      // of the stream
};

void PrintTo(const SplitCase& row, std::ostream* os) { *os << row.name; }

// A stream that ends in a partial packet: dropped at the end of the stream.
constexpr std::size_t kTail = 100;

const SplitCase kSplits[] = {
    {"bytes_1", 1, 400},
    {"bytes_187", 187, 2000},
    {"bytes_188", 188, 2000},
    {"bytes_189", 189, 2000},
    {"bytes_4096", 4096, 3000},
    {"bytes_1MiB", 1 << 20, 8000},
    {"random", 0, 6000},
};

class SplitTest : public testing::TestWithParam<std::tuple<SplitCase, const char*>> {};

TEST_P(SplitTest, GivesTheCoresConversion) {
    const SplitCase& split = std::get<0>(GetParam());
    const char* const timing = std::get<1>(GetParam());
    Bytes stream = MakeStream(split.packets);
    const Bytes expected = std::string(timing) == "pace" ? PacedByCore(stream) : LockedByCore(stream);
    stream.resize(stream.size() + kTail, 0x47);

    Harness h(timing);
    std::mt19937 random(35);
    std::uniform_int_distribution<std::size_t> size(1, 3000);
    h.PushSplit(stream, [&] { return split.bufferBytes != 0 ? split.bufferBytes : size(random); });
    h.Eos();
    const Bytes output = h.TakeOutput();
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "the strides differ from the core's";
    EXPECT_EQ(h.Uint64("packets"), split.packets);
    EXPECT_EQ(h.Uint64("unfinished-packets-dropped"), 1u);
    EXPECT_EQ(h.Uint64("unfinished-bytes-dropped"), kTail);
    EXPECT_EQ(h.Uint("pcr-pid"), 0x0101u);
    EXPECT_EQ(h.Uint64("pcrs"), (split.packets + 17) / 20);
}

INSTANTIATE_TEST_SUITE_P(Buffers, SplitTest,
                         testing::Combine(testing::ValuesIn(kSplits), testing::Values("pace", "pcr")),
                         [](const testing::TestParamInfo<SplitTest::ParamType>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param);
                         });

TEST(StrideRecord, LaysOutByTheRecordAndOffersItsStride) {
    const Bytes stream = MakeStream(600);
    const MPEG2_TRANSPORT_STRIDE record{8, 188, 204};
    Harness h("pace", record.dwStride, record.dwOffset);
    h.PushSplit(stream, [] { return 1000; });
    h.Eos();
    EXPECT_TRUE(h.TakeOutput() == PacedByCore(stream, record));

    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_NE(caps, nullptr);
    gint packetSize = 0;
    EXPECT_TRUE(gst_structure_get_int(gst_caps_get_structure(caps, 0), "packetsize", &packetSize));
    EXPECT_EQ(packetSize, 204);
    gst_caps_unref(caps);
}

TEST(Caps, SinkTakesOnly188BytePacketsAndSourceOffersTheStride) {
    Harness h("pace", 200, 6);
    for (const auto& [caps, accepted] : {std::pair{"packetsize=(int)188", true}, std::pair{"packetsize=(int)204", false},
                                         std::pair{"packetsize=(int)192", false}}) {
        SCOPED_TRACE(caps);
        GstCaps* offered = gst_caps_from_string(
            (std::string("video/mpegts, systemstream=(boolean)true, ") + caps).c_str());
        EXPECT_EQ(gst_pad_peer_query_accept_caps(h->srcpad, offered), accepted);
        gst_caps_unref(offered);
    }
    GstCaps* offered = gst_pad_peer_query_caps(h->sinkpad, nullptr);
    GstCaps* expected = gst_caps_from_string("video/mpegts, systemstream=(boolean)true, packetsize=(int)200");
    EXPECT_TRUE(gst_caps_is_equal(offered, expected)) << gst_caps_to_string(offered);
    gst_caps_unref(offered);
    gst_caps_unref(expected);
}

TEST(Caps, A204ByteStreamIsNotNegotiated) {
    GstHarness* h = gst_harness_new("zembrelstride");
    gst_harness_set_src_caps_str(h, "video/mpegts, systemstream=(boolean)true, packetsize=(int)204");
    const Bytes packets(204 * 4, 0x47);
    EXPECT_EQ(gst_harness_push(h, BufferOf(packets.data(), packets.size())), GST_FLOW_NOT_NEGOTIATED);
    gst_harness_teardown(h);
}

// Settings that cannot run refuse to start, with an error that says why.
TEST(Caps, SettingsThatCannotRunRefuseToStart) {
    struct Refused {
        const char* timing;
        guint offset, stride;
    };
    for (const Refused& row : {Refused{"pcr", 4, 204}, Refused{"pcr", 8, 200}, Refused{"pace", 8, 192}}) {
        SCOPED_TRACE(std::string(row.timing) + " " + std::to_string(row.offset) + " " + std::to_string(row.stride));
        GstElement* element = gst_element_factory_make("zembrelstride", nullptr);
        gst_util_set_object_arg(G_OBJECT(element), "timing", row.timing);
        g_object_set(element, "stride-offset", row.offset, "stride", row.stride, nullptr);
        GstBus* bus = gst_bus_new();
        gst_element_set_bus(element, bus);
        EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        ASSERT_NE(error, nullptr);
        GError* why = nullptr;
        gst_message_parse_error(error, &why, nullptr);
        EXPECT_NE(std::string(why->message).find("stride"), std::string::npos) << why->message;
        g_error_free(why);
        gst_message_unref(error);
        gst_element_set_state(element, GST_STATE_NULL);
        gst_object_unref(bus);
        gst_object_unref(element);
    }
}

// The first output buffer after a break carries DISCONT, and only it; an
// unfinished packet before the break is dropped and counted; the clock
// runs on over the break, as the packets that went out were one stream.
TEST(Breaks, DiscontAndFlushDropTheUnfinishedPacketAndMarkTheNextBuffer) {
    const Bytes stream = MakeStream(300);
    const std::uint8_t* p = stream.data();
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "DISCONT");
        Harness h;
        ASSERT_EQ(h.Push(p, 10 * kPacketBytes + 50), GST_FLOW_OK);  // 50 bytes of packet 10 wait
        GstBuffer* first = gst_harness_pull(h.get());
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(first, GST_BUFFER_FLAG_DISCONT));
        gst_buffer_unref(first);
        if (flush) h.Flush();
        // The break: what follows starts on packet 20; a buffer that
        // completes no packet passes the mark on.
        ASSERT_EQ(h.Push(p + 20 * kPacketBytes, 100, !flush), GST_FLOW_OK);
        EXPECT_EQ(gst_harness_try_pull(h.get()), nullptr);
        ASSERT_EQ(h.Push(p + 20 * kPacketBytes + 100, 30 * kPacketBytes - 100), GST_FLOW_OK);
        ASSERT_EQ(h.Push(p + 50 * kPacketBytes, 10 * kPacketBytes), GST_FLOW_OK);
        GstBuffer* after = gst_harness_pull(h.get());
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(after, GST_BUFFER_FLAG_DISCONT));
        EXPECT_EQ(gst_buffer_get_size(after), 30u * 192);
        gst_buffer_unref(after);
        GstBuffer* next = gst_harness_pull(h.get());
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(next, GST_BUFFER_FLAG_DISCONT));
        gst_buffer_unref(next);
        EXPECT_EQ(h.Uint64("unfinished-packets-dropped"), 1u);
        EXPECT_EQ(h.Uint64("unfinished-bytes-dropped"), 50u);
        EXPECT_EQ(h.Uint64("packets"), 50u);
    }
}

TEST(Breaks, TheClockRunsOnOverAFlush) {
    const Bytes stream = MakeStream(300);
    Harness h;
    ASSERT_EQ(h.Push(stream.data(), 100 * kPacketBytes + 7), GST_FLOW_OK);
    const Bytes before = h.TakeOutput();
    h.Flush();
    ASSERT_EQ(h.Push(stream.data() + 100 * kPacketBytes, 200 * kPacketBytes), GST_FLOW_OK);
    h.Eos();
    // The 7 bytes were never a packet: the rest is the whole stream's
    // conversion, as one.
    Bytes output = before;
    while (GstBuffer* buffer = gst_harness_try_pull(h.get())) {
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        output.insert(output.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }
    EXPECT_TRUE(output == PacedByCore(stream));
    EXPECT_EQ(h.Uint64("unfinished-bytes-dropped"), 7u);
}

// With timing=pcr the packets after the last PCR wait: the end of the
// stream releases them, a flush drops them with the stream before it.
TEST(Breaks, TimingPcrReleasesHeldPacketsAtTheEndAndDropsThemAtAFlush) {
    const Bytes stream = MakeStream(230);  // PCRs at 2, 22, ... 222: 7 packets after the last
    {
        Harness h("pcr");
        ASSERT_EQ(h.Push(stream.data(), stream.size()), GST_FLOW_OK);
        EXPECT_EQ(h.TakeOutput().size(), 223u * 192);
        h.Eos();
        EXPECT_TRUE(h.TakeOutput() == LockedByCore(stream));
    }
    {
        Harness h("pcr");
        ASSERT_EQ(h.Push(stream.data(), stream.size()), GST_FLOW_OK);
        h.Flush();
        h.Eos();
        EXPECT_EQ(h.TakeOutput().size(), 223u * 192);
    }
}

// From a source that is not live the strides gather into buffers of 256
// strides or more; a DISCONT, a serialized event and the end of the stream
// send what gathered; the bytes are the same.
TEST(Gathering, ASourceThatIsNotLiveGetsBuffersOf256Strides) {
    const Bytes stream = MakeStream(3000);
    Harness h;
    gst_harness_set_live(h.get(), FALSE);
    const std::size_t half = 1500 * kPacketBytes + 10;
    std::size_t at = 0;
    for (; at + 4096 <= half; at += 4096) ASSERT_EQ(h.Push(stream.data() + at, 4096), GST_FLOW_OK);
    ASSERT_EQ(h.Push(stream.data() + at, half - at), GST_FLOW_OK);
    const guint before = gst_harness_buffers_received(h.get());
    gst_harness_push_event(h.get(), gst_event_new_tag(gst_tag_list_new_empty()));
    EXPECT_EQ(gst_harness_buffers_received(h.get()), before + 1) << "the strides before an event go first";

    ASSERT_EQ(h.Push(stream.data() + half, 700 * kPacketBytes - 10), GST_FLOW_OK);
    ASSERT_EQ(h.Push(stream.data() + 2200 * kPacketBytes, 800 * kPacketBytes, true), GST_FLOW_OK);
    h.Eos();
    std::vector<std::size_t> sizes;
    std::vector<bool> disconts;
    Bytes output;
    while (GstBuffer* buffer = gst_harness_try_pull(h.get())) {
        sizes.push_back(gst_buffer_get_size(buffer) / 192);
        disconts.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        output.insert(output.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }
    // Buffers of 256 strides and at most one input buffer's more, then
    // the rest before the event, then one buffer each.
    ASSERT_EQ(sizes.size(), before + 3u);
    std::size_t gathered = 0;
    for (guint i = 0; i < before; ++i) {
        EXPECT_GE(sizes[i], 256u);
        EXPECT_LE(sizes[i], 256u + 4096 / kPacketBytes);
        gathered += sizes[i];
    }
    EXPECT_EQ(sizes[before], 1500 - gathered);
    EXPECT_EQ(sizes[before + 1], 700u);
    EXPECT_EQ(sizes[before + 2], 800u);
    EXPECT_EQ(std::count(disconts.begin(), disconts.end(), true), 1);
    EXPECT_TRUE(disconts.back());
    EXPECT_TRUE(output == PacedByCore(stream));
}

TEST(Metadata, OutputCarriesTheInputsTimesAndFlags) {
    const Bytes stream = MakeStream(40);
    Harness h;
    GstBuffer* in = BufferOf(stream.data(), 20 * kPacketBytes + 10);
    GST_BUFFER_PTS(in) = 5 * GST_SECOND;
    GST_BUFFER_DTS(in) = 4 * GST_SECOND;
    GST_BUFFER_DURATION(in) = GST_SECOND;
    GST_BUFFER_OFFSET(in) = 12345;
    GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_RESYNC);
    ASSERT_EQ(gst_harness_push(h.get(), in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h.get());
    EXPECT_EQ(GST_BUFFER_PTS(out), 5 * GST_SECOND);
    EXPECT_EQ(GST_BUFFER_DTS(out), 4 * GST_SECOND);
    EXPECT_EQ(GST_BUFFER_DURATION(out), GST_SECOND);
    EXPECT_EQ(GST_BUFFER_OFFSET(out), 0u);  // in the output stream, not the input's
    EXPECT_EQ(GST_BUFFER_OFFSET_END(out), 20u * 192);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_RESYNC));
    gst_buffer_unref(out);

    // Gathered from a source that is not live: the first one's times, and
    // the durations summed.
    Harness gathering;
    gst_harness_set_live(gathering.get(), FALSE);
    for (const GstClockTime pts : {GstClockTime{1}, GstClockTime{2}}) {
        GstBuffer* part = BufferOf(stream.data(), 10 * kPacketBytes);
        GST_BUFFER_PTS(part) = pts * GST_SECOND;
        GST_BUFFER_DURATION(part) = pts * GST_SECOND;
        ASSERT_EQ(gst_harness_push(gathering.get(), part), GST_FLOW_OK);
    }
    gathering.Eos();
    GstBuffer* both = gst_harness_pull(gathering.get());
    EXPECT_EQ(gst_buffer_get_size(both), 20u * 192);
    EXPECT_EQ(GST_BUFFER_PTS(both), GST_SECOND);
    EXPECT_EQ(GST_BUFFER_DURATION(both), 3 * GST_SECOND);
    gst_buffer_unref(both);
}

// A byte segment and a byte seek speak of whole packets in the bytes of
// their own side; positions and durations asked downstream are in strides.
TEST(Events, BytePositionsAreConvertedByWholePackets) {
    Harness h("pace", 200, 4);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    segment.start = 10 * kPacketBytes + 5;
    segment.position = segment.start;
    gst_harness_push_event(h.get(), gst_event_new_segment(&segment));
    // The last segment downstream (the harness sent one of its own first).
    GstEvent* event = nullptr;
    while (GstEvent* next = gst_harness_try_pull_event(h.get())) {
        if (GST_EVENT_TYPE(next) != GST_EVENT_SEGMENT) {
            gst_event_unref(next);
            continue;
        }
        if (event != nullptr) gst_event_unref(event);
        event = next;
    }
    ASSERT_NE(event, nullptr);
    const GstSegment* out = nullptr;
    gst_event_parse_segment(event, &out);
    EXPECT_EQ(out->start, 10u * 200);
    gst_event_unref(event);

    gst_harness_push_upstream_event(
        h.get(), gst_event_new_seek(1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 7 * 200 + 199,
                                    GST_SEEK_TYPE_NONE, -1));
    GstEvent* seek = nullptr;
    while ((seek = gst_harness_try_pull_upstream_event(h.get())) != nullptr && GST_EVENT_TYPE(seek) != GST_EVENT_SEEK) {
        gst_event_unref(seek);
    }
    ASSERT_NE(seek, nullptr);
    gint64 start = 0;
    gst_event_parse_seek(seek, nullptr, nullptr, nullptr, nullptr, &start, nullptr, nullptr);
    EXPECT_EQ(start, 7 * 188);
    gst_event_unref(seek);
}

TEST(Messages, TellTheProgramFollowedAndAPaceThatCannotFollow) {
    // PCRs 1 ms apart over 20 packets: 30 Mbit/s, inside the window; then
    // over 2 packets: 3 Mbit/s, outside it.
    Bytes stream = MakeStream(200, 20, 27'000);
    Bytes slow = MakeStream(200, 2, 27'000);
    Harness h;
    ASSERT_EQ(h.Push(stream.data(), stream.size()), GST_FLOW_OK);
    std::vector<GstStructure*> program = h.Messages("zembrelstride-program");
    ASSERT_EQ(program.size(), 1u);
    guint pcrPid = 0;
    EXPECT_TRUE(gst_structure_get_uint(program[0], "pcr-pid", &pcrPid));
    EXPECT_EQ(pcrPid, 0x0101u);
    gst_structure_free(program[0]);
    EXPECT_TRUE(h.Messages("zembrelstride-pace").empty());

    ASSERT_EQ(h.Push(slow.data(), slow.size()), GST_FLOW_OK);
    std::vector<GstStructure*> pace = h.Messages("zembrelstride-pace");
    ASSERT_EQ(pace.size(), 1u);
    EXPECT_STREQ(gst_structure_get_string(pace[0], "problem"), "rate-outside-window");
    gst_structure_free(pace[0]);
    h.Eos();
    EXPECT_TRUE(h.Messages("zembrelstride-pace").empty()) << "told once";
}

TEST(Messages, TheEndTellsAStreamWithoutPcrs) {
    Bytes stream;
    for (int i = 0; i < 50; ++i) zembrel::testkit::Append(stream, zembrel::testkit::NullPacket());
    Harness h;
    ASSERT_EQ(h.Push(stream.data(), stream.size()), GST_FLOW_OK);
    EXPECT_TRUE(h.Messages("zembrelstride-pace").empty());
    h.Eos();
    std::vector<GstStructure*> pace = h.Messages("zembrelstride-pace");
    ASSERT_EQ(pace.size(), 1u);
    EXPECT_STREQ(gst_structure_get_string(pace[0], "problem"), "no-pcr");
    gst_structure_free(pace[0]);
}

class GStreamerEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The element alone, registered here: no plugin of the system is
        // loaded, and the user's registry is left as it is.
        g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
        g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
        g_setenv("GST_REGISTRY_1_0", ZEMBREL_GST_REGISTRY, TRUE);
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(zembrel_stride_register(nullptr));
    }
};

const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new GStreamerEnvironment);

}  // namespace
