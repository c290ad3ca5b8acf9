// Results as people read them: the system's message for a Windows error
// code, and an HRESULT with its name, message and value.
#pragma once

#include <string>

#include <windows.h>

// The system's message for a Windows error code or an HRESULT, without its
// closing full stop and line break; empty when the system has none.
std::wstring SystemMessage(DWORD dwCode);

// An HRESULT for a message or a trace, with whatever of its name (for the
// codes that COM and DirectShow give this module) and its system message
// there is, and always its value:
//   "No such interface supported (E_NOINTERFACE, 0x80004002)"
//   "VFW_E_TYPE_NOT_ACCEPTED (0x8004022A)"
//   "Access is denied (0x80070005)"
std::wstring HresultText(HRESULT hr);
