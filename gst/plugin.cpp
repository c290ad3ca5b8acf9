// The GStreamer plugin "zembrel" (libgstzembrel.so): the zembrelstride element.
#include "zembrel_stride.h"

#ifndef PACKAGE
#define PACKAGE "zembrel"
#endif

namespace {

gboolean PluginInit(GstPlugin* plugin) { return zembrel_stride_register(plugin); }

}  // namespace

// The macro's descriptor casts its string literals to gchar*, which clang's
// -Wcast-qual reports; the strings are never written through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-qual"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zembrel,
                  "TS Zembrel: MPEG-2 transport streams to stride streams with IEEE 1394 cycle-time headers",
                  PluginInit, ZEMBREL_VERSION, "MIT/X11", "TS Zembrel", "https://localhost/zembrel")
#pragma GCC diagnostic pop
