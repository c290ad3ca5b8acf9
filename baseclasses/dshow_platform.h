// The platform's COM and DirectShow declarations that the layer builds on,
// all from mingw-w64's own headers: interfaces (strmif.h), the graph's
// control and events (control.h, evcode.h), DirectShow result codes
// (vfwmsgs.h), media type GUIDs (uuids.h,
// which also brings the transport and stride subtypes) and the stride
// record (bdatypes.h). mingw-w64 has every name the layer needs, so nothing
// is defined here.
#pragma once

// COM objects are destroyed through Release, never through an interface
// pointer, so the interfaces' non-virtual destructors are by design.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <control.h>
#include <evcode.h>
#include <vfwmsgs.h>
#include <uuids.h>
#include <bdatypes.h>
