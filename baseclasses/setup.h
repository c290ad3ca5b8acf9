// Setup records that describe a filter, its pins and their media types to
// the filter mapper when the module registers itself.
#pragma once

#include <windows.h>
#include <strmif.h>

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using PAMOVIESETUP_MEDIATYPE = REGPINTYPES*;
using LPAMOVIESETUP_MEDIATYPE = REGPINTYPES*;

using AMOVIESETUP_PIN = REGFILTERPINS;
using PAMOVIESETUP_PIN = REGFILTERPINS*;
using LPAMOVIESETUP_PIN = REGFILTERPINS*;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
using PAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
