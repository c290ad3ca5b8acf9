/* A host in C of the release's include/zembrel.h, with a C++ file of the
 * same program (status_check_cpp.cpp) including it too: the GUIDs link once
 * however many files define them, and the C interface tables reach the
 * filter's methods in their order.
 *
 *   status_check.exe    (zembrel.ax registered)
 *
 * Prints what it found; exit code 0 when every check held. */
#define COBJMACROS /* IUnknown_QueryInterface and the like */
#include <zembrel.h>

#include <stdio.h>

/* The same GUID objects as the C++ file sees, and the C++ file's own call
 * through the C++ interface: S_OK and the record's size. */
const GUID* CppFilterClass(void);
const GUID* CppStatusIid(void);
HRESULT CppReadStatus(IUnknown* pFilter, DWORD* pcbFilled);

static int failures = 0;

static void Expect(int bHeld, const char* pWhat) {
    printf("%s %s\n", bHeld ? "ok  " : "FAIL", pWhat);
    if (!bHeld) ++failures;
}

int main(void) {
    IUnknown* pFilter = NULL;
    IZembrelStatus* pStatus = NULL;
    IZembrelSettings* pSettings = NULL;
    ZEMBREL_STATUS status;
    DWORD dwStamps = 99;
    DWORD cbFilled = 0;
    HRESULT hr;

    Expect(CppFilterClass() == &CLSID_ZembrelFilter && CppStatusIid() == &IID_IZembrelStatus,
           "C and C++ share one copy of each GUID");
    if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) return 1;
    hr = CoCreateInstance(&CLSID_ZembrelFilter, NULL, CLSCTX_INPROC_SERVER, &IID_IUnknown, (void**)&pFilter);
    Expect(SUCCEEDED(hr), "the filter is created by CLSID_ZembrelFilter");
    if (SUCCEEDED(hr)) {
        hr = IUnknown_QueryInterface(pFilter, &IID_IZembrelStatus, (void**)&pStatus);
        Expect(SUCCEEDED(hr), "it answers IID_IZembrelStatus");
        if (SUCCEEDED(hr)) {
            ZeroMemory(&status, sizeof(status));
            status.cbSize = sizeof(status);
            hr = IZembrelStatus_GetStatus(pStatus, &status);
            Expect(hr == S_OK && status.cbSize == sizeof(status), "GetStatus fills the whole record");
            Expect(status.wProgramNumber == 1 && !status.bProgramNumberFound && status.wPcrPid == 0x0FFF &&
                       status.dwStride == 192 && status.dwStrideOffset == 4 && status.dwStridePacketLength == 188 &&
                       status.dwInputMode == ZEMBREL_INPUT_UNCONNECTED &&
                       status.dwStampsSetting == ZEMBREL_STAMPS_AUTOMATIC,
                   "a new filter's record: the defaults");
            ZeroMemory(&status, sizeof(status));
            status.dwStride = 12345;
            hr = IZembrelStatus_GetStatus(pStatus, &status);
            Expect(hr == S_OK && status.cbSize == ZEMBREL_STATUS_FIRST_SIZE && status.dwStride == 12345,
                   "cbSize 0 gets the first part only");
            Expect(IZembrelStatus_GetStatus(pStatus, NULL) == E_POINTER, "GetStatus(NULL) is E_POINTER");
            IZembrelStatus_Release(pStatus);
        }
        hr = IUnknown_QueryInterface(pFilter, &IID_IZembrelSettings, (void**)&pSettings);
        Expect(SUCCEEDED(hr), "it answers IID_IZembrelSettings");
        if (SUCCEEDED(hr)) {
            Expect(IZembrelSettings_SetStamps(pSettings, ZEMBREL_STAMPS_NONE + 1) == E_INVALIDARG,
                   "SetStamps refuses a value that is no ZEMBREL_STAMPS");
            Expect(IZembrelSettings_SetStamps(pSettings, ZEMBREL_STAMPS_BYTE_POSITIONS) == S_OK &&
                       IZembrelSettings_GetStamps(pSettings, &dwStamps) == S_OK &&
                       dwStamps == ZEMBREL_STAMPS_BYTE_POSITIONS,
                   "SetStamps and GetStamps");
            IZembrelSettings_Release(pSettings);
        }
        Expect(CppReadStatus(pFilter, &cbFilled) == S_OK && cbFilled == sizeof(ZEMBREL_STATUS),
               "the C++ interface reads the same record");
        IUnknown_Release(pFilter);
    }
    CoUninitialize();
    return failures == 0 ? 0 : 1;
}
