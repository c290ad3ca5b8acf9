// Self-registration of the module: the COM class entries of each factory
// template and the filter mapper's registration of each filter.
#pragma once

#include <string>

#include <windows.h>

// Registers (TRUE) or unregisters (FALSE) every class of g_Templates.
// Registering writes the COM class entries, then registers the filters with
// the filter mapper; unregistering goes the other way round.
HRESULT AMovieDllRegisterServer2(BOOL bRegister);

// The full path of the module hInst was loaded from, however long: a path
// is never handed out cut short.
HRESULT GetModulePath(HINSTANCE hInst, std::wstring& path);
