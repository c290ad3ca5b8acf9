// What registering zembrel.ax leaves in the registry and in the filter
// mapper, read as a host of the process's architecture sees it (a 32-bit
// process reads the 32-bit registry view).
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <gtest/gtest.h>

#include "module_under_test.h"
#include "zembrel.h"

namespace registration_probe {

inline std::wstring GuidText(const GUID& guid) {
    WCHAR wsz[39];
    StringFromGUID2(guid, wsz, 39);
    return wsz;
}

inline const std::wstring kClassKey = L"CLSID\\" + GuidText(CLSID_ZembrelFilter);
inline const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
// The filter's property page, a class of the same module.
inline const std::wstring kPageClassKey = L"CLSID\\" + GuidText(CLSID_ZembrelPropertyPage);
inline const std::wstring kPageServerKey = kPageClassKey + L"\\InprocServer32";
// Where the filter mapper files the filters of the default category.
inline const std::wstring kInstanceKey =
    L"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + L"\\Instance\\" +
    GuidText(CLSID_ZembrelFilter);

inline bool KeyExists(const std::wstring& path) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}

struct RegValue {
    DWORD dwType = REG_NONE;
    std::vector<BYTE> data;

    bool operator==(const RegValue&) const = default;

    std::wstring Text() const {
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                          data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    }
};

// A value under HKEY_CLASSES_ROOT; a null name reads the default value.
inline std::optional<RegValue> ReadValue(const std::wstring& path, const wchar_t* pName) {
    DWORD cb = 0;
    RegValue value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), pName, RRF_RT_ANY | RRF_NOEXPAND,
                     &value.dwType, nullptr, &cb) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(cb);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), pName, RRF_RT_ANY | RRF_NOEXPAND,
                     &value.dwType, value.data.data(), &cb) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(cb);
    return value;
}

inline void ExpectString(const std::wstring& path, const wchar_t* pName, const std::wstring& expected) {
    const std::optional<RegValue> value = ReadValue(path, pName);
    ASSERT_TRUE(value.has_value()) << ::testing::PrintToString(path);
    EXPECT_EQ(value->dwType, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->Text(), expected);
}

inline std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the texts compared here are ASCII
}

// What the filter mapper's registration data says about one filter.
struct FilterDataView {
    struct MediaType {
        GUID major;
        GUID minor;
    };
    struct Pin {
        DWORD dwFlags;
        std::vector<MediaType> types;
    };
    DWORD dwVersion = 0;
    DWORD dwMerit = 0;
    std::vector<Pin> pins;
};

// Reads the mapper's binary registration: a header (version, merit, pin
// count, reserved), then each pin (tag, flags, instances, media type count,
// medium count, category offset) followed by its media types (tag,
// reserved, offsets of major type and subtype) and medium offsets, the
// GUIDs themselves at their offsets. Returns nothing if anything lies
// outside the data.
inline std::optional<FilterDataView> ParseFilterData(const std::vector<BYTE>& data) {
    size_t pos = 0;
    auto dword = [&](DWORD& value) {
        if (pos + 4 > data.size()) return false;
        std::memcpy(&value, data.data() + pos, 4);
        pos += 4;
        return true;
    };
    auto guidAt = [&](DWORD offset, GUID& guid) {
        if (offset + sizeof(GUID) > data.size()) return false;
        std::memcpy(&guid, data.data() + offset, sizeof(GUID));
        return true;
    };
    FilterDataView view;
    DWORD cPins = 0;
    DWORD dwReserved = 0;
    if (!dword(view.dwVersion) || !dword(view.dwMerit) || !dword(cPins) || !dword(dwReserved)) {
        return std::nullopt;
    }
    if (cPins > 16) return std::nullopt;
    for (DWORD iPin = 0; iPin < cPins; ++iPin) {
        DWORD dwTag = 0, cInstances = 0, cTypes = 0, cMediums = 0, dwCategory = 0;
        FilterDataView::Pin pin{};
        if (!dword(dwTag) || !dword(pin.dwFlags) || !dword(cInstances) || !dword(cTypes) ||
            !dword(cMediums) || !dword(dwCategory) || cTypes > 16 || cMediums > 16) {
            return std::nullopt;
        }
        for (DWORD iType = 0; iType < cTypes; ++iType) {
            DWORD dwTypeTag = 0, dwTypeReserved = 0, dwMajor = 0, dwMinor = 0;
            FilterDataView::MediaType type{};
            if (!dword(dwTypeTag) || !dword(dwTypeReserved) || !dword(dwMajor) ||
                !dword(dwMinor) || !guidAt(dwMajor, type.major) || !guidAt(dwMinor, type.minor)) {
                return std::nullopt;
            }
            pin.types.push_back(type);
        }
        for (DWORD iMedium = 0; iMedium < cMediums; ++iMedium) {
            DWORD dwMedium = 0;
            if (!dword(dwMedium)) return std::nullopt;
        }
        view.pins.push_back(pin);
    }
    return view;
}

struct MapperEntry {
    std::wstring name;
    CLSID clsid = CLSID_NULL;
    std::vector<BYTE> filterData;
};

// The filters of at least dwMerit that the mapper offers between a stream
// of input subtype inSubtype and one of output subtype outSubtype.
inline std::vector<MapperEntry> MatchingFilters(DWORD dwMerit, const GUID& inSubtype,
                                         const GUID& outSubtype) {
    std::vector<MapperEntry> entries;
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.ReleaseAndGetVoidAddressOf()))) {
        ADD_FAILURE() << "no filter mapper";
        return entries;
    }
    const GUID inTypes[] = {MEDIATYPE_Stream, inSubtype};
    const GUID outTypes[] = {MEDIATYPE_Stream, outSubtype};
    ComPtr<IEnumMoniker> monikers;
    if (mapper->EnumMatchingFilters(monikers.ReleaseAndGetAddressOf(), 0, FALSE, dwMerit, TRUE, 1, inTypes,
                                    nullptr, nullptr, FALSE, TRUE, 1, outTypes, nullptr,
                                    nullptr) != S_OK) {
        ADD_FAILURE() << "EnumMatchingFilters failed";
        return entries;
    }
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReleaseAndGetVoidAddressOf()))) continue;
        MapperEntry entry;
        VARIANT var;
        VariantInit(&var);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &var, nullptr)) && var.vt == VT_BSTR) {
            entry.name = var.bstrVal;
        }
        VariantClear(&var);
        if (SUCCEEDED(bag->Read(L"CLSID", &var, nullptr)) && var.vt == VT_BSTR) {
            CLSIDFromString(var.bstrVal, &entry.clsid);
        }
        VariantClear(&var);
        if (SUCCEEDED(bag->Read(L"FilterData", &var, nullptr)) &&
            var.vt == (VT_ARRAY | VT_UI1)) {
            void* pData = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(var.parray, &pData))) {
                const auto* pBytes = static_cast<const BYTE*>(pData);
                entry.filterData.assign(pBytes, pBytes + var.parray->rgsabound[0].cElements);
                SafeArrayUnaccessData(var.parray);
            }
        }
        VariantClear(&var);
        entries.push_back(std::move(entry));
    }
    return entries;
}

inline int CountOurs(const std::vector<MapperEntry>& entries) {
    int count = 0;
    for (const MapperEntry& entry : entries) count += IsEqualCLSID(entry.clsid, CLSID_ZembrelFilter);
    return count;
}

inline std::optional<MapperEntry> OurMapperEntry() {
    for (MapperEntry& entry : MatchingFilters(MERIT_DO_NOT_USE, MEDIASUBTYPE_MPEG2_TRANSPORT,
                                              MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)) {
        if (IsEqualCLSID(entry.clsid, CLSID_ZembrelFilter)) return entry;
    }
    return std::nullopt;
}

inline void ExpectNothingRegistered() {
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_FALSE(KeyExists(kPageClassKey));
    EXPECT_FALSE(KeyExists(kInstanceKey));
    EXPECT_FALSE(OurMapperEntry().has_value());
}

// The filter mapper lists the filter under its name, with its merit and
// its two pins and their media types.
inline void ExpectFiledWithTheMapper() {
    const std::optional<MapperEntry> entry = OurMapperEntry();
    ASSERT_TRUE(entry.has_value()) << "the mapper does not list the filter";
    EXPECT_EQ(entry->name, L"TS Zembrel");

    const std::optional<FilterDataView> data = ParseFilterData(entry->filterData);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->dwMerit, 0x00200000u);
    ASSERT_EQ(data->pins.size(), 2u);
    const struct {
        DWORD dwFlags;
        const GUID* pMinor;
    } expected[] = {{0, &MEDIASUBTYPE_NULL}, {REG_PINFLAG_B_OUTPUT, &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "input pin" : "output pin");
        EXPECT_EQ(data->pins[i].dwFlags, expected[i].dwFlags);
        ASSERT_EQ(data->pins[i].types.size(), 1u);
        EXPECT_TRUE(IsEqualGUID(data->pins[i].types[0].major, MEDIATYPE_Stream));
        EXPECT_TRUE(IsEqualGUID(data->pins[i].types[0].minor, *expected[i].pMinor));
    }
}

}  // namespace registration_probe
