// The GObject side of zembrelstride: pads and caps, properties, events,
// queries and messages around a zembrel::gst::StrideStream, which does the
// conversion.
#include "zembrel_stride.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "stride_stream.h"

// Converts 188-byte transport packets arriving on the sink pad into stride packets and pushes them
// from its own code, so GstBaseTransform is never handed an output buffer. Each input buffer goes
// through StrideStream, which writes into memory that PendingOutput lends by way of RoomFor; the
// result leaves at once or gathers, as AskLive found. Start must run before data, since it copies
// the settings into the stream and clears what the last one left. Events keep their place among
// the strides because SinkEvent first pushes, finishes or discards what waits. AfterBuffer copies
// the stream's status under the object lock, where GetProperty reads it. Byte positions in
// segments, seeks and queries are rescaled between the two packet sizes.
GST_DEBUG_CATEGORY_STATIC(zembrel_stride_debug);
#define GST_CAT_DEFAULT zembrel_stride_debug

namespace {

using zembrel::gst::PaceProblem;
using zembrel::gst::StreamSettings;
using zembrel::gst::StreamStatus;
using zembrel::gst::StrideStream;
using zembrel::gst::Timing;

constexpr guint kPacketBytes = zembrel::kTransportPacketSize;
// The largest stride whose 256 packets fit a signed 32-bit size, as the
// converter requires.
constexpr guint kMaxStride = 0x7FFFFFFF / zembrel::kPacketsPerSample;
constexpr guint kMinOffset = 4;  // after the source packet header
// What output buffers gather to from a source that is not live: 256
// strides of 192 bytes (the filter's sample), and more than most inputs;
// a buffer goes when it holds that much.
constexpr std::size_t kGatherBytes = 256 * 192;

// What the element keeps besides the GObject: the settings (set by the
// application, under the object lock), the stream (the streaming thread's)
// and the status read from it after each buffer (under the object lock).
class PendingOutput;

// Members without a lock noted belong to the stream's own course and are reset by Start.
// PendingOutput is only declared at this point, so an ElementState has to be created and deleted
// below that class's definition, where the unique_ptr can destroy it; zembrel_stride_init and
// Finalize both are.
struct ElementState {
    StreamSettings settings;
    StrideStream stream;
    StreamStatus status;
    // Compared with the fresh status in AfterBuffer, so that a program is announced when it
    // changes and not after every buffer.
    StreamStatus posted;           // the program last told on the bus
    bool bPacePosted = false;      // the pace's problem was told
    // Stays set while input after a break yields no strides, so the mark is not lost before there
    // is a buffer to carry it.
    bool bPendingDiscont = false;  // the next output buffer starts after a break
    guint64 ullOutputOffset = 0;   // of the next output byte in the output stream
    // Copied from the settings in Start and used for all byte conversions, so a stride property
    // changed later does not shift the positions of the running stream.
    guint stride = zembrel::kDefaultStrideFormat.dwStride;  // of the stream running
    bool bLiveKnown = false;       // upstream was asked whether it is live
    bool bGather = false;          // ...and it is not: output buffers gather
    std::unique_ptr<PendingOutput> pending;
};

}  // namespace

// GObject allocates the instance as zeroed memory and runs no C++ constructors, so the C++ members
// live behind a pointer that zembrel_stride_init fills and Finalize deletes.
struct _ZembrelStride {
    GstBaseTransform parent;
    ElementState* state;
};

G_DEFINE_TYPE(ZembrelStride, zembrel_stride, GST_TYPE_BASE_TRANSFORM)

enum {
    // GObject reserves property id 0, so the real ids start at 1.
    PROP_0,
    PROP_TIMING,
    PROP_PROGRAM,
    PROP_STRIDE_OFFSET,
    PROP_STRIDE,
    PROP_PROGRAM_NUMBER,
    PROP_PMT_PID,
    PROP_PCR_PID,
    PROP_PROGRAM_FOUND,
    PROP_PMT_PID_FOUND,
    PROP_PCR_PID_FOUND,
    PROP_PACE,
    PROP_PACKETS,
    PROP_CLOCK_TICKS,
    PROP_PCRS,
    PROP_ESTIMATES_ACCEPTED,
    PROP_ESTIMATES_REJECTED,
    PROP_BUFFERS_RECEIVED,
    PROP_BUFFERS_DELIVERED,
    PROP_UNFINISHED_PACKETS_DROPPED,
    PROP_UNFINISHED_BYTES_DROPPED,
};

GType zembrel_stride_timing_get_type(void) {
    static GType type = 0;
    // Registers the enum once even when several threads ask first together: g_once_init_enter lets
    // one thread in and holds the others until g_once_init_leave stores the type.
    if (g_once_init_enter(&type)) {
        // Has to be static: g_enum_register_static keeps the pointer and does not copy the table.
        // The entry of nulls ends it.
        static const GEnumValue values[] = {
            {static_cast<gint>(Timing::Pace),
             "A pace of ticks per packet, re-estimated from the PCRs: the DirectShow filter's conversion", "pace"},
            {static_cast<gint>(Timing::Pcr),
             "Locked to the PCRs: each packet interpolated between the PCRs around it (holds packets back until "
             "the next PCR)",
             "pcr"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("ZembrelStrideTiming", values));
    }
    return type;
}

namespace {

ElementState& State(gpointer self) { return *ZEMBREL_STRIDE(self)->state; }

// The caller owns the returned caps. The size is cast to gint because G_TYPE_INT reads an int from
// the variable arguments; kMaxStride keeps every permitted stride within that range.
GstCaps* StrideCaps(guint packetSize) {
    return gst_caps_new_simple("video/mpegts", "systemstream", G_TYPE_BOOLEAN, TRUE, "packetsize", G_TYPE_INT,
                               static_cast<gint>(packetSize), nullptr);
}

// Bytes of the input stream as bytes of the output stream, and back, by
// whole packets.
guint64 ToOutputBytes(guint64 bytes, guint stride) { return bytes / kPacketBytes * stride; }
// Rounds down to a whole stride: with stride 192, output byte 1000 lies in stride 5 (1000 / 192),
// which gives input byte 5 * 188 = 940. ToOutputBytes rounds the same way, so input byte 1000
// gives 5 * 192 = 960.
guint64 ToInputBytes(guint64 bytes, guint stride) { return bytes / stride * kPacketBytes; }
// Negative values pass through unchanged, since GStreamer uses -1 for an unknown position or
// duration; as an unsigned number it would turn into a huge one.
gint64 ToOutputPosition(gint64 bytes, guint stride) {
    return bytes < 0 ? bytes : static_cast<gint64>(ToOutputBytes(static_cast<guint64>(bytes), stride));
}

// Reads the setting as it is now, under the lock, for caps. Position arithmetic uses
// ElementState::stride instead, the value the stream was started with.
guint Stride(ElementState& state, GstObject* object) {
    GST_OBJECT_LOCK(object);
    const guint stride = state.settings.record.dwStride;
    GST_OBJECT_UNLOCK(object);
    return stride;
}

// After a buffer: the status for the properties, and the messages that it
// calls for.
void AfterBuffer(ZembrelStride* self) {
    ElementState& state = *self->state;
    // The status is taken from the stream before the lock, so the lock is held for no more than
    // the copy.
    const StreamStatus status = state.stream.Status();
    GST_OBJECT_LOCK(self);
    state.status = status;
    GST_OBJECT_UNLOCK(self);

    // Runs after the unlock: posting a message takes the object lock itself, and that lock is not
    // recursive. A synchronous bus handler may also read properties from here.
    if (!status.SameProgram(state.posted)) {
        state.posted = status;
        GST_INFO_OBJECT(self, "following program %u: PMT PID 0x%04X, PCR PID 0x%04X%s", status.programNumber,
                        status.pmtPid, status.pcrPid, status.pcrPidFound ? "" : " (the default: no PMT named it)");
        // Both the structure and the message pass to the callee, so nothing is released here. The
        // braces in guint{...} give each variable argument exactly the type its GType announces
        // and refuse a narrowing conversion.
        gst_element_post_message(
            GST_ELEMENT(self),
            gst_message_new_element(
                GST_OBJECT(self),
                gst_structure_new("zembrelstride-program", "program-number", G_TYPE_UINT, guint{status.programNumber},
                                  "pmt-pid", G_TYPE_UINT, guint{status.pmtPid}, "pcr-pid", G_TYPE_UINT,
                                  guint{status.pcrPid}, "program-found", G_TYPE_BOOLEAN, status.programFound,
                                  "pcr-pid-found", G_TYPE_BOOLEAN, status.pcrPidFound, nullptr)));
    }
}

// Warns in the log and posts the same text on the bus with the counts behind it. GenerateOutput
// calls it at most once a stream; the end of the stream may call it again for another kind of
// problem.
void PostPace(ZembrelStride* self, PaceProblem problem) {
    // Indexed by the numeric value of PaceProblem, so the names must stay in the enum's order, and
    // a new enumerator needs a name here.
    static const char* const kNames[] = {"none", "rate-outside-window", "no-pcr", "no-estimate-accepted"};
    ElementState& state = *self->state;
    state.bPacePosted = true;
    const std::string text = state.stream.PaceText(problem);
    GST_WARNING_OBJECT(self, "%s", text.c_str());
    const zembrel::gst::PcrWatch& watch = state.stream.Watch();
    gst_element_post_message(
        GST_ELEMENT(self),
        gst_message_new_element(
            GST_OBJECT(self),
            gst_structure_new("zembrelstride-pace", "problem", G_TYPE_STRING, kNames[static_cast<int>(problem)],
                              "text", G_TYPE_STRING, text.c_str(), "pcrs", G_TYPE_UINT64, guint64{watch.Pcrs()},
                              "intervals", G_TYPE_UINT64, guint64{watch.Intervals()}, "out-of-window", G_TYPE_UINT64,
                              guint64{watch.OutOfWindow()}, "window-low-mbps", G_TYPE_DOUBLE,
                              zembrel::PaceWindowLowMbps(), "window-high-mbps", G_TYPE_DOUBLE,
                              zembrel::PaceWindowHighMbps(), nullptr)));
}

// The strides of the next output buffer: written in place, then wrapped
// in a buffer that owns the memory, so that nothing maps or copies them.
// From a live source each input buffer's strides go out at once; from
// one that is not (a file, a pipe) they gather up to kGatherBytes, so that
// downstream takes fewer, larger buffers.
class PendingOutput {
public:
    PendingOutput() = default;
    // The object owns m_data and a reference in m_first; a copy would free and release both twice.
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { Discard(); }

    bool Empty() const { return m_used == 0; }
    std::size_t Used() const { return m_used; }
    // With no block both numbers are 0, so any request above 0 bytes does not fit and RoomFor goes
    // on to Reserve. m_used must not exceed m_capacity, or the unsigned difference would wrap and
    // everything would seem to fit.
    bool Fits(std::size_t bytes) const { return m_capacity - m_used >= bytes; }

    // Memory for bytes more, the pending bytes having gone when they left
    // too little; from, whose strides they are, stamps the buffer when it
    // is the first.
    std::span<std::uint8_t> Reserve(std::size_t bytes, std::size_t capacity, GstBuffer* from, bool bDiscont) {
        // An existing block is used as it stands, without a check of its size, so callers ask Fits
        // first and Take what waits when it says no. A capacity of 0 gives a block of just the
        // bytes asked for.
        if (m_data == nullptr) {
            m_capacity = std::max(bytes, capacity);
            m_data = static_cast<std::uint8_t*>(g_malloc(m_capacity));  // aborts when out of memory, as GLib does
        }
        // Nothing is committed yet, so this input buffer is the first of the output buffer and
        // decides its timestamps and its break mark. Later buffers add to the duration alone.
        if (m_used == 0) {
            m_first = from != nullptr ? gst_buffer_ref(from) : nullptr;
            m_bDiscont = bDiscont;
            m_duration = 0;
        }
        // The buffer lasts as long as the input buffers it gathers, when
        // each says how long it lasts.
        const GstClockTime duration = from != nullptr ? GST_BUFFER_DURATION(from) : GST_CLOCK_TIME_NONE;
        // Two inputs of 10 ms each give 0 + 10 + 10 = 20 ms. One input without a duration, or a
        // null from, makes the sum unknown, and it stays so until the next output buffer starts,
        // as an invalid m_duration is never added to.
        m_duration = GST_CLOCK_TIME_IS_VALID(m_duration) && GST_CLOCK_TIME_IS_VALID(duration) ? m_duration + duration
                                                                                              : GST_CLOCK_TIME_NONE;
        // The bytes lie behind those already committed and do not count as pending until Commit.
        return {m_data + m_used, bytes};
    }
    // Takes what was really written, which may be less than was reserved; the rest of the block
    // stays free for the next Reserve.
    void Commit(std::size_t bytes) { m_used += bytes; }

    // The pending strides as a buffer, its duration, and the input buffer
    // that stamps it (a reference, or null); null when none wait.
    GstBuffer* Take(GstBuffer** first, bool* bDiscont) {
        *first = std::exchange(m_first, nullptr);
        *bDiscont = m_bDiscont;
        // The reference in first has been handed over by now, so the caller must release it even
        // when it gets no buffer.
        if (m_used == 0) return nullptr;
        std::uint8_t* const data = std::exchange(m_data, nullptr);
        // The whole block is given as the memory's maximum size and the used bytes as its visible
        // size, so no copy is needed to trim it. From here the buffer frees the block through
        // g_free, and the next Reserve allocates a new one.
        GstBuffer* buffer = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), data, m_capacity, 0,
                                                        std::exchange(m_used, 0), data, g_free);
        GST_BUFFER_DURATION(buffer) = m_duration;
        m_capacity = 0;
        return buffer;
    }

    // Drops the pending strides without sending them, for a flush, a new start, a stop or
    // destruction. With nothing pending it does nothing, as g_free accepts null.
    void Discard() {
        g_free(std::exchange(m_data, nullptr));
        m_capacity = m_used = 0;
        if (m_first != nullptr) gst_buffer_unref(std::exchange(m_first, nullptr));
    }

private:
    std::uint8_t* m_data = nullptr;
    // Size of the block in bytes, 0 when there is none.
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
    // A counted reference, taken in Reserve and given away by Take or released by Discard.
    GstBuffer* m_first = nullptr;
    bool m_bDiscont = false;
    // Running sum for the pending buffer, or GST_CLOCK_TIME_NONE once one part of it is unknown.
    GstClockTime m_duration = 0;
};

// Stamps an output buffer (its duration set already): the times, flags
// and metas of the first input buffer of its strides (when it came of
// one), its byte offsets in the output stream, and DISCONT when it is the
// first after a break.
void StampOutput(ElementState& state, GstBuffer* out, GstBuffer* in, bool bDiscont) {
    if (in != nullptr) {
        GST_BUFFER_PTS(out) = GST_BUFFER_PTS(in);
        GST_BUFFER_DTS(out) = GST_BUFFER_DTS(in);
        // TAG_MEMORY is left out because it speaks of the input buffer's own memory, and the
        // output has a different block.
        GST_MINI_OBJECT_FLAGS(out) |= GST_MINI_OBJECT_FLAGS(in) & ~static_cast<guint>(GST_BUFFER_FLAG_TAG_MEMORY);
        // Metas (a network source's address, a reference timestamp) go
        // with the bytes they describe.
        gpointer metas = nullptr;
        if (gst_buffer_iterate_meta(in, &metas) != nullptr) {
            gst_buffer_copy_into(out, in, GST_BUFFER_COPY_META, 0, static_cast<gsize>(-1));
        }
    }
    const gsize size = gst_buffer_get_size(out);
    // Counts on from the start of the last byte segment: after a start at 0, a buffer of 21
    // strides of 192 bytes gets offset 0 and end 4032, and the next one begins at 4032. Buffers
    // must therefore be stamped in the order they are pushed.
    GST_BUFFER_OFFSET(out) = state.ullOutputOffset;
    GST_BUFFER_OFFSET_END(out) = state.ullOutputOffset + size;
    state.ullOutputOffset += size;
    // The flags copied above may include the input's DISCONT, so the bit is set or cleared
    // explicitly and follows bDiscont alone.
    if (bDiscont) {
        GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
    } else {
        GST_MINI_OBJECT_FLAGS(out) &= ~static_cast<guint>(GST_BUFFER_FLAG_DISCONT);
    }
}

GstFlowReturn Push(ZembrelStride* self, GstBuffer* out) {
    GST_LOG_OBJECT(self, "pushing %" G_GSIZE_FORMAT " bytes at offset %" G_GUINT64_FORMAT, gst_buffer_get_size(out),
                   GST_BUFFER_OFFSET(out));
    // The pad takes ownership of the buffer whatever the result, so out must not be touched
    // afterwards; that is why the size and offset are logged first.
    const GstFlowReturn ret = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), out);
    if (ret == GST_FLOW_OK) self->state->stream.CountDelivered();
    return ret;
}

// Sends the strides waiting, if any.
GstFlowReturn PushPending(ZembrelStride* self) {
    // The converter's unfinished packet is not touched: what goes out is committed strides. With
    // none waiting the result is GST_FLOW_OK and the output offset stays as it was.
    ElementState& state = *self->state;
    GstBuffer* first = nullptr;
    bool bDiscont = false;
    GstBuffer* out = state.pending->Take(&first, &bDiscont);
    GstFlowReturn ret = GST_FLOW_OK;
    if (out != nullptr) {
        StampOutput(state, out, first, bDiscont);
        ret = Push(self, out);
    }
    if (first != nullptr) gst_buffer_unref(first);
    return ret;
}

// Lends memory for the strides of from (null at the end of the stream):
// in the pending buffer while they fit, in a new one when they do not.
zembrel::gst::StrideRoom RoomFor(ZembrelStride* self, GstBuffer* from, bool bDiscont, GstFlowReturn* ret) {
    // ret is captured as a pointer to the caller's local variable, so the callable may be used
    // only during the Convert or Finish call it is passed to.
    return [self, from, bDiscont, ret](std::size_t bytes) {
        ElementState& state = *self->state;
        // Also true when no block exists yet; PushPending then finds nothing and returns OK. While
        // gathering, fewer than 49152 bytes normally wait when an input arrives, so a block of
        // 98304 has over 49152 left for it, and a larger need sends the waiting strides first.
        if (!state.pending->Fits(bytes)) {
            const GstFlowReturn pushed = PushPending(self);
            // Keeps the first failure, so a later push that succeeds cannot hide it from
            // GenerateOutput.
            if (*ret == GST_FLOW_OK) *ret = pushed;
        }
        // Room for a buffer's strides more than those that send it.
        return state.pending->Reserve(bytes, state.bGather ? 2 * kGatherBytes : 0, from, bDiscont);
    };
}

// Whether upstream is live, asked once a stream: a live source's strides
// go out as they come.
void AskLive(ZembrelStride* self) {
    ElementState& state = *self->state;
    // Start clears the flag and a flush does not, so the answer holds from the first buffer to the
    // next start.
    if (state.bLiveKnown) return;
    state.bLiveKnown = true;
    GstQuery* query = gst_query_new_latency();
    // If the query fails, upstream counts as live: strides then go out without waiting, which
    // costs more buffers but adds no delay.
    gboolean bLive = TRUE;
    if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(self), query)) {
        gst_query_parse_latency(query, &bLive, nullptr, nullptr);
    }
    gst_query_unref(query);
    state.bGather = !bLive;
    GST_DEBUG_OBJECT(self, "upstream is %s: %s", bLive ? "live" : "not live",
                     bLive ? "each buffer's strides go out at once" : "output buffers gather");
}

// Upstream gave no caps (a file source, a pipe): downstream hears the
// stride stream's before anything else of the stream.
void PushCapsIfNone(ZembrelStride* self) {
    GstPad* src = GST_BASE_TRANSFORM_SRC_PAD(self);
    // Caps already sent, whether negotiated or pushed here for an earlier segment, are left alone.
    if (gst_pad_has_current_caps(src)) return;
    GstCaps* caps = StrideCaps(Stride(*self->state, GST_OBJECT(self)));
    GST_DEBUG_OBJECT(self, "no caps from upstream: sending %" GST_PTR_FORMAT, static_cast<gpointer>(caps));
    // The event holds its own reference to the caps, so the one from StrideCaps is still released
    // below.
    gst_pad_push_event(src, gst_event_new_caps(caps));
    gst_caps_unref(caps);
}

void DropUnfinishedNoted(ZembrelStride* self, const char* why) {
    // Flush reports nothing itself, so the loss is measured from the counter before and after it.
    // Strides already in PendingOutput are not affected; callers discard those separately.
    const StreamStatus before = self->state->stream.Status();
    self->state->stream.Flush();
    const StreamStatus after = self->state->stream.Status();
    if (after.unfinishedBytesDropped != before.unfinishedBytesDropped) {
        GST_DEBUG_OBJECT(self, "%s: dropped an unfinished packet of %" G_GUINT64_FORMAT " bytes", why,
                         after.unfinishedBytesDropped - before.unfinishedBytesDropped);
    }
}

// --- GstBaseTransform ---

gboolean Start(GstBaseTransform* trans) {
    auto* self = ZEMBREL_STRIDE(trans);
    ElementState& state = *self->state;
    GST_OBJECT_LOCK(self);
    // One copy is both checked and used, so a property set meanwhile cannot put unchecked values
    // into the stream.
    const StreamSettings settings = state.settings;
    GST_OBJECT_UNLOCK(self);
    // An empty text means that the settings can be used. Otherwise returning FALSE makes the state
    // change fail, with nothing of the element's state altered yet.
    const std::string problem = zembrel::gst::SettingsProblem(settings);
    if (!problem.empty()) {
        GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", problem.c_str()), (nullptr));
        return FALSE;
    }
    state.stream.Start(settings);
    state.stride = settings.record.dwStride;
    // Back to the defaults, so that a program found in the new stream is announced even if it is
    // the one the last stream had.
    state.posted = StreamStatus{};
    state.bPacePosted = false;
    state.bPendingDiscont = false;
    state.ullOutputOffset = 0;
    state.bLiveKnown = false;
    state.bGather = false;
    state.pending->Discard();
    GST_DEBUG_OBJECT(self, "starting: timing=%s program=%u stride-offset=%u stride=%u",
                     settings.timing == Timing::Pace ? "pace" : "pcr", settings.programChoice,
                     settings.record.dwOffset, settings.record.dwStride);
    // Replaces the last stream's figures in the properties with those of the new one before any
    // data comes.
    AfterBuffer(self);
    return TRUE;
}

gboolean Stop(GstBaseTransform* trans) {
    auto* self = ZEMBREL_STRIDE(trans);
    // Discarded and not pushed, since the stream is ending without an end-of-stream event.
    self->state->pending->Discard();
    DropUnfinishedNoted(self, "stopping");
    // Publishes the final counts, including a packet just dropped; they stay readable through the
    // properties until the next Start.
    AfterBuffer(self);
    return TRUE;
}

GstCaps* TransformCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
    auto* self = ZEMBREL_STRIDE(trans);
    // Each side has one form: 188-byte packets in, the record's stride out.
    GstCaps* other = StrideCaps(direction == GST_PAD_SINK ? Stride(*self->state, GST_OBJECT(self)) : kPacketBytes);
    GST_DEBUG_OBJECT(self, "%" GST_PTR_FORMAT " on the %s pad gives %" GST_PTR_FORMAT, static_cast<gpointer>(caps),
                     direction == GST_PAD_SINK ? "sink" : "source", static_cast<gpointer>(other));
    if (filter != nullptr) {
        // The filter comes first so that its order of preference is kept. The result may be empty,
        // which means that the two sides cannot agree.
        GstCaps* both = gst_caps_intersect_full(filter, other, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(other);
        other = both;
    }
    return other;
}

gboolean SinkEvent(GstBaseTransform* trans, GstEvent* event) {
    auto* self = ZEMBREL_STRIDE(trans);
    ElementState& state = *self->state;
    // A serialized event follows the strides of the buffers before it.
    const bool bSerialized =
        (static_cast<guint>(GST_EVENT_TYPE(event)) & static_cast<guint>(GST_EVENT_TYPE_SERIALIZED)) != 0;
    // Two serialized events are left out: FLUSH_STOP throws the waiting strides away, and EOS
    // still adds strides to them before its own push.
    if (bSerialized && GST_EVENT_TYPE(event) != GST_EVENT_FLUSH_STOP &&
        GST_EVENT_TYPE(event) != GST_EVENT_EOS) {
        PushPending(self);
    }
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
        // Has to come before the segment is forwarded, because GStreamer expects caps ahead of the
        // segment on a pad.
        PushCapsIfNone(self);
        const GstSegment* in = nullptr;
        gst_event_parse_segment(event, &in);
        // Segments in other formats, such as time, pass unchanged and leave the output offset as
        // it was.
        if (in->format == GST_FORMAT_BYTES) {
            // Byte positions in the output's terms, so that a file sink
            // writes where the strides belong.
            GstSegment out;
            gst_segment_copy_into(in, &out);
            const guint stride = state.stride;
            // A start of 18800 input bytes is 100 packets, so with stride 192 it becomes 19200.
            out.start = ToOutputBytes(in->start, stride);
            // All bits set stands for "not given" in stop and duration, and must be kept as it is
            // and not scaled.
            if (in->stop != static_cast<guint64>(-1)) out.stop = ToOutputBytes(in->stop, stride);
            if (in->duration != static_cast<guint64>(-1)) out.duration = ToOutputBytes(in->duration, stride);
            out.position = ToOutputBytes(in->position, stride);
            out.time = ToOutputBytes(in->time, stride);
            out.base = ToOutputBytes(in->base, stride);
            // The next buffer's offset starts where the segment does, so that offsets and segment
            // agree after a seek.
            state.ullOutputOffset = out.start;
            GstEvent* converted = gst_event_new_segment(&out);
            // The same sequence number lets the application match the segment to the seek that
            // caused it. The old event is released only after the new one is made, because in
            // points into it.
            gst_event_set_seqnum(converted, gst_event_get_seqnum(event));
            gst_event_unref(event);
            event = converted;
        }
        break;
    }
    case GST_EVENT_FLUSH_STOP:
        // What waited belongs before the flush.
        state.pending->Discard();
        DropUnfinishedNoted(self, "flush");
        // The first strides after the flush do not continue those before it, so their buffer must
        // be marked.
        state.bPendingDiscont = true;
        AfterBuffer(self);
        break;
    case GST_EVENT_EOS: {
        const StreamStatus before = state.stream.Status();
        GstFlowReturn ret = GST_FLOW_OK;
        // Finish hands out the strides the stream still held back, and they join those already
        // waiting when they fit. They come of no input buffer: a buffer made of them alone has no
        // timestamps, and one they join keeps its first input's stamps but loses its duration.
        state.pending->Commit(state.stream.Finish(RoomFor(self, nullptr, state.bPendingDiscont, &ret)));
        const StreamStatus after = state.stream.Status();
        if (after.unfinishedBytesDropped != before.unfinishedBytesDropped) {
            GST_INFO_OBJECT(self, "end of stream: dropped an unfinished packet of %" G_GUINT64_FORMAT " bytes",
                            after.unfinishedBytesDropped - before.unfinishedBytesDropped);
        }
        // Comes before the parent forwards the event, since nothing may follow EOS on the pad.
        PushPending(self);
        AfterBuffer(self);
        const PaceProblem problem = state.stream.PaceAtEnd();
        // A rate outside the window is not told again if a pace message went out while the stream
        // ran; any other problem found at the end is posted even then.
        if (problem != PaceProblem::None && !(problem == PaceProblem::RateOutsideWindow && state.bPacePosted)) {
            PostPace(self, problem);
        }
        break;
    }
    default:
        break;
    }
    // The parent takes ownership of the event, converted or not, and forwards it downstream.
    return GST_BASE_TRANSFORM_CLASS(zembrel_stride_parent_class)->sink_event(trans, event);
}

gboolean SrcEvent(GstBaseTransform* trans, GstEvent* event) {
    auto* self = ZEMBREL_STRIDE(trans);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        gdouble rate = 1;
        GstFormat format = GST_FORMAT_UNDEFINED;
        GstSeekFlags flags{};
        GstSeekType startType{}, stopType{};
        gint64 start = 0, stop = 0;
        gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
        // Seeks in other formats go upstream as they came.
        if (format == GST_FORMAT_BYTES) {
            // A position in the strides is one in the packets, at the start
            // of its packet, so that the stream resumes on a packet.
            const guint stride = self->state->stride;
            // With stride 192, a seek to output byte 20000 falls in stride 104 and asks upstream
            // for byte 104 * 188 = 19552. A negative value, such as -1 for no stop, is not
            // converted.
            const auto back = [stride](gint64 bytes) {
                return bytes < 0 ? bytes : static_cast<gint64>(ToInputBytes(static_cast<guint64>(bytes), stride));
            };
            GstEvent* converted =
                gst_event_new_seek(rate, format, flags, startType, back(start), stopType, back(stop));
            gst_event_set_seqnum(converted, gst_event_get_seqnum(event));
            gst_event_unref(event);
            event = converted;
        }
    }
    return GST_BASE_TRANSFORM_CLASS(zembrel_stride_parent_class)->src_event(trans, event);
}

gboolean Query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
    auto* self = ZEMBREL_STRIDE(trans);
    // Answered here without asking upstream, because a source that can be pulled would otherwise
    // offer a mode this element does not provide.
    if (direction == GST_PAD_SRC && GST_QUERY_TYPE(query) == GST_QUERY_SCHEDULING) {
        // Push only: the strides of a range of the input depend on all the
        // stream before it, so downstream cannot pull ranges (a demuxer
        // would ask to).
        gst_query_set_scheduling(query, GST_SCHEDULING_FLAG_SEQUENTIAL, 1, -1, 0);
        gst_query_add_scheduling_mode(query, GST_PAD_MODE_PUSH);
        return TRUE;
    }
    // The parent gets the answer first; it is rescaled afterwards in the same query.
    const gboolean answered = GST_BASE_TRANSFORM_CLASS(zembrel_stride_parent_class)->query(trans, direction, query);
    if (!answered || direction != GST_PAD_SRC) return answered;
    // Upstream answers in its bytes; downstream asks in the strides'.
    const guint stride = self->state->stride;
    GstFormat format = GST_FORMAT_UNDEFINED;
    gint64 value = 0;
    if (GST_QUERY_TYPE(query) == GST_QUERY_POSITION) {
        gst_query_parse_position(query, &format, &value);
        if (format == GST_FORMAT_BYTES) gst_query_set_position(query, format, ToOutputPosition(value, stride));
    } else if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION) {
        gst_query_parse_duration(query, &format, &value);
        // An upstream length of 1880000 bytes is 10000 packets and is reported as 1920000 with
        // stride 192. An unknown length of -1 stays -1.
        if (format == GST_FORMAT_BYTES) gst_query_set_duration(query, format, ToOutputPosition(value, stride));
    }
    return answered;
}

GstFlowReturn GenerateOutput(GstBaseTransform* trans, GstBuffer** outbuf) {
    auto* self = ZEMBREL_STRIDE(trans);
    ElementState& state = *self->state;
    *outbuf = nullptr;
    // The base class leaves the input here and the reference is now ours, so each way out below
    // must release it. Leaving outbuf null tells the base class that there is nothing to push and
    // no reason to call again for this input.
    GstBuffer* in = std::exchange(trans->queued_buf, nullptr);
    if (in == nullptr) return GST_FLOW_OK;
    AskLive(self);

    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
        gst_buffer_unref(in);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("an input buffer could not be read"), (nullptr));
        return GST_FLOW_ERROR;
    }
    const bool bDiscont = GST_BUFFER_IS_DISCONT(in);
    // state.status still holds the figures after the previous buffer; AfterBuffer refreshes it,
    // and the difference is what this buffer's break dropped.
    const guint64 droppedBefore = state.status.unfinishedBytesDropped;
    // A break: what gathered before it goes out first.
    GstFlowReturn ret = bDiscont ? PushPending(self) : GST_FLOW_OK;
    // Runs even when the push before it failed, so the converter has taken in the input in either
    // case; the failure stays in ret and is returned. RoomFor may push during this call, so Commit
    // comes after it and counts into whichever block is then current.
    const std::size_t written = state.stream.Convert(std::span<const std::uint8_t>(map.data, map.size), bDiscont,
                                                     RoomFor(self, in, bDiscont || state.bPendingDiscont, &ret));
    gst_buffer_unmap(in, &map);
    state.pending->Commit(written);
    // Strides written have carried any pending mark into their buffer. A break whose input gave no
    // strides yet, for example less than one packet, leaves the mark for a later buffer.
    if (written != 0) {
        state.bPendingDiscont = false;
    } else if (bDiscont) {
        state.bPendingDiscont = true;
    }
    // With a gathering source and the default stride of 192, the buffer goes at 49152 bytes or
    // more, that is from 256 strides on. After a failed push nothing more is sent.
    if (ret == GST_FLOW_OK && (!state.bGather || state.pending->Used() >= kGatherBytes)) ret = PushPending(self);
    gst_buffer_unref(in);
    AfterBuffer(self);
    if (state.status.unfinishedBytesDropped != droppedBefore) {
        GST_DEBUG_OBJECT(self, "DISCONT: dropped an unfinished packet of %" G_GUINT64_FORMAT " bytes",
                         state.status.unfinishedBytesDropped - droppedBefore);
    }
    // Asked after every buffer until a problem has been posted, then not again before the next
    // Start.
    if (!state.bPacePosted && state.stream.PaceNow() != PaceProblem::None) PostPace(self, state.stream.PaceNow());
    return ret;
}

// --- GObject ---

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    // Stores the value and no more: the converter works on the copy made in Start, so timing,
    // program and offset changes reach it at the next start.
    ElementState& state = State(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
    case PROP_TIMING:
        state.settings.timing = static_cast<Timing>(g_value_get_enum(value));
        break;
    case PROP_PROGRAM:
        state.settings.programChoice = static_cast<std::uint16_t>(g_value_get_uint(value));
        break;
    case PROP_STRIDE_OFFSET:
        state.settings.record.dwOffset = g_value_get_uint(value);
        break;
    case PROP_STRIDE:
        state.settings.record.dwStride = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(object);
    // A new stride is a new source caps.
    if (id == PROP_STRIDE) gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(object));
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    ElementState& state = State(object);
    // The whole status is replaced under this lock, so a 64-bit counter is not read half written.
    // Each property is read by a separate call, though, so two of them may come from before and
    // after a buffer.
    GST_OBJECT_LOCK(object);
    const StreamStatus& s = state.status;
    switch (id) {
    case PROP_TIMING: g_value_set_enum(value, static_cast<gint>(state.settings.timing)); break;
    case PROP_PROGRAM: g_value_set_uint(value, state.settings.programChoice); break;
    case PROP_STRIDE_OFFSET: g_value_set_uint(value, state.settings.record.dwOffset); break;
    case PROP_STRIDE: g_value_set_uint(value, state.settings.record.dwStride); break;
    case PROP_PROGRAM_NUMBER: g_value_set_uint(value, s.programNumber); break;
    case PROP_PMT_PID: g_value_set_uint(value, s.pmtPid); break;
    case PROP_PCR_PID: g_value_set_uint(value, s.pcrPid); break;
    case PROP_PROGRAM_FOUND: g_value_set_boolean(value, s.programFound); break;
    case PROP_PMT_PID_FOUND: g_value_set_boolean(value, s.pmtPidFound); break;
    case PROP_PCR_PID_FOUND: g_value_set_boolean(value, s.pcrPidFound); break;
    case PROP_PACE: g_value_set_double(value, s.ticksPerPacket); break;
    case PROP_PACKETS: g_value_set_uint64(value, s.packets); break;
    case PROP_CLOCK_TICKS: g_value_set_uint64(value, s.clockTicks); break;
    case PROP_PCRS: g_value_set_uint64(value, s.pcrs); break;
    case PROP_ESTIMATES_ACCEPTED: g_value_set_uint64(value, s.estimatesAccepted); break;
    case PROP_ESTIMATES_REJECTED: g_value_set_uint64(value, s.estimatesRejected); break;
    case PROP_BUFFERS_RECEIVED: g_value_set_uint64(value, s.buffersReceived); break;
    case PROP_BUFFERS_DELIVERED: g_value_set_uint64(value, s.buffersDelivered); break;
    case PROP_UNFINISHED_PACKETS_DROPPED: g_value_set_uint64(value, s.unfinishedPacketsDropped); break;
    case PROP_UNFINISHED_BYTES_DROPPED: g_value_set_uint64(value, s.unfinishedBytesDropped); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(object);
}

void Finalize(GObject* object) {
    auto* self = ZEMBREL_STRIDE(object);
    // Also destroys PendingOutput, which frees strides never sent and its input reference. The
    // parent's finalize comes last because it ends the life of the instance.
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(zembrel_stride_parent_class)->finalize(object);
}

// GST_PARAM_MUTABLE_READY tells applications when a change is meant to be made; GObject does not
// refuse one in another state. G_PARAM_STATIC_STRINGS keeps the texts by pointer, so they must be
// literals or otherwise last as long as the class.
constexpr auto kSetting =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kReport = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

// The name serves as the nickname too, and both strings are kept by pointer because of kReport, so
// callers pass literals.
void InstallUint64(GObjectClass* klass, guint id, const char* name, const char* blurb) {
    g_object_class_install_property(klass, id, g_param_spec_uint64(name, name, blurb, 0, G_MAXUINT64, 0, kReport));
}

}  // namespace

static void zembrel_stride_class_init(ZembrelStrideClass* klass) {
    GST_DEBUG_CATEGORY_INIT(zembrel_stride_debug, "zembrelstride", 0,
                            "TS Zembrel: transport stream to stride stream with IEEE 1394 cycle times");
    auto* object = G_OBJECT_CLASS(klass);
    auto* element = GST_ELEMENT_CLASS(klass);
    auto* transform = GST_BASE_TRANSFORM_CLASS(klass);
    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;

    g_object_class_install_property(
        object, PROP_TIMING,
        g_param_spec_enum("timing", "Timing",
                          "How the cycle times of the headers are made: pace (the DirectShow filter's conversion, "
                          "byte for byte) or pcr (locked to the PCRs, as zembrel convert --timing pcr)",
                          ZEMBREL_TYPE_STRIDE_TIMING, static_cast<gint>(Timing::Pace), kSetting));
    g_object_class_install_property(
        object, PROP_PROGRAM,
        g_param_spec_uint("program", "Program",
                          "The program of the PAT whose PCRs time the stream; 0: the last one the PAT lists", 0,
                          G_MAXUINT16, 0, kSetting));
    // The range bounds this value by itself: its maximum leaves 188 bytes below kMaxStride for the
    // packet. How offset and stride fit together cannot be expressed in a range; Start passes both
    // to SettingsProblem.
    g_object_class_install_property(
        object, PROP_STRIDE_OFFSET,
        g_param_spec_uint("stride-offset", "Stride offset",
                          "Where the 188-byte packet starts in each stride, after the 4-byte header (with "
                          "timing=pace; timing=pcr writes 4)",
                          kMinOffset, kMaxStride - kPacketBytes, zembrel::kDefaultStrideFormat.dwOffset, kSetting));
    // The minimum is 188 + 4 = 192, a packet directly behind its header.
    g_object_class_install_property(
        object, PROP_STRIDE,
        g_param_spec_uint("stride", "Stride",
                          "Bytes from one stride packet to the next, the packetsize of the source caps; at least "
                          "stride-offset + 188 (with timing=pace; timing=pcr writes 192)",
                          kPacketBytes + kMinOffset, kMaxStride, zembrel::kDefaultStrideFormat.dwStride, kSetting));

    g_object_class_install_property(
        object, PROP_PROGRAM_NUMBER,
        g_param_spec_uint("program-number", "Program number",
                          "The program followed (1 until a PAT names one)", 0, G_MAXUINT16,
                          zembrel::kDefaultProgramNumber, kReport));
    g_object_class_install_property(
        object, PROP_PMT_PID,
        g_param_spec_uint("pmt-pid", "PMT PID", "The PID of the followed program's PMT (0x006E until a PAT names it)",
                          0, 0x1FFF, zembrel::kDefaultPmtPid, kReport));
    g_object_class_install_property(
        object, PROP_PCR_PID,
        g_param_spec_uint("pcr-pid", "PCR PID", "The PID whose PCRs time the stream (0x0FFF until a PMT names it)", 0,
                          0x1FFF, zembrel::kDefaultPcrPid, kReport));
    g_object_class_install_property(
        object, PROP_PROGRAM_FOUND,
        g_param_spec_boolean("program-found", "Program found", "A PAT of the stream named the program followed",
                             FALSE, kReport));
    g_object_class_install_property(
        object, PROP_PMT_PID_FOUND,
        g_param_spec_boolean("pmt-pid-found", "PMT PID found", "A PAT of the stream named the followed program's PMT PID",
                             FALSE, kReport));
    g_object_class_install_property(
        object, PROP_PCR_PID_FOUND,
        g_param_spec_boolean("pcr-pid-found", "PCR PID found", "The program's PMT named the PCR PID", FALSE, kReport));
    g_object_class_install_property(
        object, PROP_PACE,
        g_param_spec_double("pace", "Pace",
                            "24.576 MHz ticks the clock moves per packet (timing=pace; the default with timing=pcr)",
                            0, G_MAXDOUBLE, zembrel::kDefaultTicksPerPacket, kReport));
    InstallUint64(object, PROP_PACKETS, "packets", "Packets converted");
    InstallUint64(object, PROP_CLOCK_TICKS, "clock-ticks",
                  "How far the cycle-time clock has run, in 24.576 MHz ticks, counted on past its 128-second wrap");
    InstallUint64(object, PROP_PCRS, "pcrs", "PCRs read on the PCR PID");
    InstallUint64(object, PROP_ESTIMATES_ACCEPTED, "estimates-accepted", "Pace estimates that became the pace");
    InstallUint64(object, PROP_ESTIMATES_REJECTED, "estimates-rejected",
                  "Pace estimates outside 500 to 8000 ticks per packet");
    InstallUint64(object, PROP_BUFFERS_RECEIVED, "buffers-received", "Input buffers taken in");
    InstallUint64(object, PROP_BUFFERS_DELIVERED, "buffers-delivered", "Output buffers taken downstream");
    InstallUint64(object, PROP_UNFINISHED_PACKETS_DROPPED, "unfinished-packets-dropped",
                  "Packets short of 188 bytes that a DISCONT, flush, stop or end of stream dropped");
    InstallUint64(object, PROP_UNFINISHED_BYTES_DROPPED, "unfinished-bytes-dropped",
                  "The bytes of the unfinished packets dropped");

    // GstBaseTransform looks up its templates by the names "sink" and "src", so these must stay.
    // Each template holds its own reference to the caps, which is why ours is released.
    GstCaps* sink = StrideCaps(kPacketBytes);
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
    gst_caps_unref(sink);
    // The limits repeat those of the stride property as text: 192 is kPacketBytes + kMinOffset and
    // 8388607 is 0x7FFFFFFF / 256. If either constant changes, this string has to be changed with
    // it, or a permitted stride could not be negotiated.
    GstCaps* src = gst_caps_from_string("video/mpegts, systemstream=(boolean)true, packetsize=(int)[ 192, 8388607 ]");
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
    gst_caps_unref(src);
    gst_element_class_set_static_metadata(
        element, "TS Zembrel stride stream", "Filter/Converter",
        "Turns an MPEG-2 transport stream (188-byte packets) into a stride stream: each packet unchanged behind a "
        "4-byte IEC 61883-4 source packet header with an IEEE 1394 cycle time, timed by a pace re-estimated from "
        "the PCRs or locked to them",
        "TS Zembrel developers <zembrel@localhost>");

    transform->start = Start;
    transform->stop = Stop;
    transform->transform_caps = TransformCaps;
    transform->sink_event = SinkEvent;
    transform->src_event = SrcEvent;
    transform->query = Query;
    // Takes the place of a transform function: none is set, because the output size depends on
    // what the stream holds back and on gathering, not on one input buffer.
    transform->generate_output = GenerateOutput;
    transform->passthrough_on_same_caps = FALSE;
    transform->transform_ip_on_passthrough = FALSE;

    gst_type_mark_as_plugin_api(ZEMBREL_TYPE_STRIDE_TIMING, static_cast<GstPluginAPIFlags>(0));
}

static void zembrel_stride_init(ZembrelStride* self) {
    // Made here, where PendingOutput is complete, and before any property can be set, since
    // SetProperty and GetProperty use state without a null check.
    self->state = new ElementState;
    self->state->pending = std::make_unique<PendingOutput>();
    // GstBaseTransform starts in passthrough for a class that sets neither transform nor
    // transform_ip, as this one does, so the mode is turned off by hand.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), FALSE);
}

gboolean zembrel_stride_register(GstPlugin* plugin) {
    // Rank NONE keeps automatic plugging from choosing the element; a pipeline has to name it.
    return gst_element_register(plugin, "zembrelstride", GST_RANK_NONE, ZEMBREL_TYPE_STRIDE);
}
