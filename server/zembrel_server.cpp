// The classes of zembrel.ax and how they are registered: the factory
// template table (the filter and its property page), the setup records of
// the filter, and the registration exports.
#include <windows.h>
#include <olectl.h>
#include <strmif.h>
#include <uuids.h>

#include "factory.h"
#include "register.h"
#include "setup.h"
#include "zembrel_filter.h"
#include "zembrel.h"
#include "zembrel_page.h"

namespace {

WCHAR g_wszInputPin[] = L"Input";
WCHAR g_wszOutputPin[] = L"Output";

// The input pin registers any stream subtype: the filter mapper offers the
// filter for every stream, and the pin itself picks transport streams when
// it connects.
const AMOVIESETUP_MEDIATYPE sudInputType = {&MEDIATYPE_Stream, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_MEDIATYPE sudOutputType = {&MEDIATYPE_Stream,
                                             &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE};

const AMOVIESETUP_PIN sudPins[] = {
    {g_wszInputPin, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &sudInputType},
    {g_wszOutputPin, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &sudOutputType},
};

// Merit "do not use": automatic graph building never picks the filter, a
// host inserts it itself.
const AMOVIESETUP_FILTER sudZembrelFilter = {&CLSID_ZembrelFilter, L"TS Zembrel",
                                             MERIT_DO_NOT_USE, 2, sudPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {L"TS Zembrel", &CLSID_ZembrelFilter, CZembrelFilter::CreateInstance, nullptr,
     &sudZembrelFilter},
    // The page is a COM class of its own, registered beside the filter; the
    // filter mapper does not list it.
    {L"TS Zembrel Properties", &CLSID_ZembrelPropertyPage, CZembrelPropertyPage::CreateInstance, nullptr,
     nullptr},
};
int g_cTemplates = static_cast<int>(sizeof(g_Templates) / sizeof(g_Templates[0]));

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
