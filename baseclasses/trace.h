// The layer's trace: one line for each COM entry point that the filter and
// its pins serve (which call, which result) and for each failure with its
// reason, sent with OutputDebugStringW, so that a debugger or a debug-output
// viewer shows why a connection or a sample failed.
//
// Off unless the environment variable ZEMBREL_TRACE holds a value other than
// "0" when the module is loaded (the filter has no settings of its own and
// runs inside whichever host loads it, so the host's environment is where a
// user can reach it). While off, a trace point costs one relaxed load of a
// flag: nothing is formatted and nothing is sent.
//
// Lines read "zembrel <object> <who>: <call> <text>", the object being the
// filter's address, so that the lines of two filters in one graph can be
// told apart.
#pragma once

#include <atomic>

#include <windows.h>
#include <strmif.h>

#include "result_text.h"  // HresultText, for the reasons that name a result

extern std::atomic<bool> g_bTraceOn;

inline bool TraceOn() noexcept { return g_bTraceOn.load(std::memory_order_relaxed); }

// Switches the trace on or off for the whole module from now on.
void SetTraceOn(bool bOn) noexcept;

// Formats one line in the manner of swprintf and sends it; pObject may be
// null. Call through TRACE_NOTE, which formats only while the trace is on.
void TraceWrite(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, LPCWSTR pFormat, ...);

// Sends "<call> -> <result>" for the call's result.
void TraceWriteResult(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, HRESULT hr);

// The result of an entry point, traced on the way out: return TraceResult(...).
inline HRESULT TraceResult(const void* pObject, LPCWSTR pWho, LPCWSTR pCall, HRESULT hr) {
    if (TraceOn()) TraceWriteResult(pObject, pWho, pCall, hr);
    return hr;
}

// A note with its reason; the arguments are evaluated only while tracing.
#define TRACE_NOTE(pObject, pWho, pCall, ...)                                 \
    do {                                                                      \
        if (TraceOn()) TraceWrite((pObject), (pWho), (pCall), __VA_ARGS__);   \
    } while (false)

// A GUID as a trace shows it: the name of the media type and interface
// GUIDs that the filter deals in, else the registry form in braces.
class CGuidText {
public:
    explicit CGuidText(REFGUID guid);
    LPCWSTR Text() const { return m_szText; }

private:
    WCHAR m_szText[40];
};
