// The class identifier of the TS Zembrel filter: the one GUID under which
// the filter is created, registered and described in the module manifest.
#pragma once

#include <windows.h>

// The registry text of CLSID_ZembrelFilter; the build reads it from here
// for the module manifest.
#define ZEMBREL_FILTER_CLSID_TEXT "{4FE8AB29-9CCD-47D4-9C63-DED35E3AB4D5}"

inline constexpr CLSID CLSID_ZembrelFilter = {
    0x4FE8AB29, 0x9CCD, 0x47D4, {0x9C, 0x63, 0xDE, 0xD3, 0x5E, 0x3A, 0xB4, 0xD5}};
