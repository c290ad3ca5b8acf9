// CZembrelPropertyPage: the property page of the TS Zembrel filter, which a
// graph editor shows when a user asks for the filter's properties.
//
// It shows what IZembrelStatus reports (program, PIDs, pace and the rate it
// stands for, counts, the stride record in force, the input mode and the
// output's stamps), read again twice a second while the page is active, and
// it chooses the stamps setting (IZembrelSettings). A choice made on the
// page reaches the filter on Apply (or OK in the frame); the filter takes it
// up at its next run. The page sees its objects through those two
// interfaces only, as any host does.
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <ocidl.h>

#include "comptr.h"
#include "unknown.h"
#include "zembrel.h"

// The texts of the page's value controls for one reading of the status: the
// control's identifier and its text, in the page's order.
struct ZEMBREL_PAGE_TEXT {
    int iControl;
    std::wstring text;
};
std::vector<ZEMBREL_PAGE_TEXT> ZembrelPageTexts(const ZEMBREL_STATUS& status);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class CZembrelPropertyPage : public CUnknown, public IPropertyPage {
public:
    // The creation function of the factory template.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPropertyPage
    HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* pPageSite) override;
    HRESULT STDMETHODCALLTYPE Activate(HWND hWndParent, LPCRECT pRect, BOOL bModal) override;
    HRESULT STDMETHODCALLTYPE Deactivate() override;
    HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* pPageInfo) override;
    HRESULT STDMETHODCALLTYPE SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
    HRESULT STDMETHODCALLTYPE Show(UINT nCmdShow) override;
    HRESULT STDMETHODCALLTYPE Move(LPCRECT pRect) override;
    HRESULT STDMETHODCALLTYPE IsPageDirty() override;
    HRESULT STDMETHODCALLTYPE Apply() override;
    HRESULT STDMETHODCALLTYPE Help(LPCOLESTR pszHelpDir) override;
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* pMsg) override;

private:
    explicit CZembrelPropertyPage(LPUNKNOWN pUnk);
    ~CZembrelPropertyPage() override;

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    // The dialog's messages, once it knows its page.
    INT_PTR OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // Reads the status of the first object and shows it; the setting too,
    // unless the user has chosen one that is not applied yet.
    void Refresh();
    // Ends the dialog window and its timer, if there is one.
    void DestroyDialog();
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const;

    ComPtr<IPropertyPageSite> m_pSite;
    // The objects given by SetObjects: each one's status and settings.
    std::vector<ComPtr<IZembrelStatus>> m_Status;
    std::vector<ComPtr<IZembrelSettings>> m_Settings;
    HWND m_hwnd = nullptr;  // the dialog, between Activate and Deactivate
    SIZE m_Size{};          // the dialog's size in pixels, once known
    // The setting chosen on the page and whether it awaits Apply.
    DWORD m_dwStampsChosen = ZEMBREL_STAMPS_AUTOMATIC;
    bool m_bDirty = false;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
