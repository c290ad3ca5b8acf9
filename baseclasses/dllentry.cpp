// The module's entry point: records the instance handle and tells each
// class of the module when the module arrives in and leaves a process.
#include <windows.h>

#include "factory.h"

HINSTANCE g_hInst = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(hInstance);
        g_hInst = hInstance;
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit != nullptr) {
                g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
            }
        }
        break;
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit != nullptr) {
                g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
            }
        }
        break;
    default:
        break;
    }
    return TRUE;
}
