// zembrelstride: the GStreamer element of TS Zembrel. Sink pad
// video/mpegts, systemstream=true, packetsize=188; source pad the stride
// stream, video/mpegts, systemstream=true, packetsize=STRIDE (192 unless
// the stride property says otherwise). docs/gstreamer.md says what it does
// with buffers, flags, events and queries, its properties and messages.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define ZEMBREL_TYPE_STRIDE (zembrel_stride_get_type())
G_DECLARE_FINAL_TYPE(ZembrelStride, zembrel_stride, ZEMBREL, STRIDE, GstBaseTransform)

#define ZEMBREL_TYPE_STRIDE_TIMING (zembrel_stride_timing_get_type())
GType zembrel_stride_timing_get_type(void);

// Registers the element with plugin (null: with the application, as the
// tests do).
gboolean zembrel_stride_register(GstPlugin* plugin);

G_END_DECLS
