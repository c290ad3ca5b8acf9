/*
 * Shows the status of a TS Zembrel filter in a dialog hosted by a property frame, and lets the
 * user choose the output's stamps. SetObjects takes the filters, Activate makes the dialog, and a
 * timer then drives Refresh, which turns the first filter's record into control texts. A choice in
 * the combo box waits in m_dwStampsChosen, marked by m_bDirty, until Apply sets it on the filters.
 * Window messages find their page through DWLP_USER, which DestroyDialog clears before the window
 * goes. Show, Move and Deactivate need the dialog that Activate made and give E_UNEXPECTED without
 * it.
 */
#include "zembrel_page.h"

#include <cwchar>
#include <iterator>
#include <new>

#include "factory.h"
#include "trace.h"
#include "zembrel_page_resource.h"

namespace {

// The page reads the status again this often while it is active.
constexpr UINT kRefreshMilliseconds = 500;
// SetTimer, KillTimer and the WM_TIMER case must agree on this id; OnMessage leaves a timer with
// another id alone.
constexpr UINT_PTR kRefreshTimer = 1;

// The cycle-time clock runs at 24.576 MHz: the pace in ticks per packet
// stands for this many packets a second.
constexpr double kTicksPerSecond = 24'576'000.0;
// The packet length a rate is counted in when the status names no record.
constexpr DWORD kTransportPacketBytes = 188;

// The setting's choices, in the order of the ZEMBREL_STAMPS values.
constexpr LPCWSTR kStampsChoices[] = {
    L"Automatic",
    L"The input's times",
    L"Byte positions",
    L"The stream's own time (pull mode)",
    L"None",
};

// pFormat must take exactly one double. A result that does not fit 64 characters with its
// terminator makes swprintf return a negative count, and the text is then empty rather than cut
// short.
std::wstring Format(LPCWSTR pFormat, double dValue) {
    WCHAR sz[64];
    const int cch = std::swprintf(sz, std::size(sz), pFormat, dValue);
    return cch > 0 ? std::wstring(sz, static_cast<size_t>(cch)) : std::wstring();
}

// Four hex digits at least, then where the value comes from: 0x006E that no PAT has named yet
// reads "0x006E (default)".
std::wstring Pid(WORD wPid, BOOL bFound) {
    WCHAR sz[32];
    std::swprintf(sz, std::size(sz), L"0x%04X", static_cast<unsigned>(wPid));
    return std::wstring(sz) + (bFound ? L" (found)" : L" (default)");
}

std::wstring Count(ULONGLONG ull) { return std::to_wstring(ull); }

// A mode outside the enum is shown with its number, so a value this page does not know still tells
// the reader something.
std::wstring InputModeText(DWORD dwMode) {
    switch (dwMode) {
    case ZEMBREL_INPUT_UNCONNECTED:
        return L"not connected";
    case ZEMBREL_INPUT_PUSH:
        return L"push (the upstream pin delivers)";
    case ZEMBREL_INPUT_PULL:
        return L"pull (the filter reads the upstream pin)";
    default:
        return L"unknown (" + std::to_wstring(dwMode) + L")";
    }
}

std::wstring OutputStampsText(DWORD dwStamps) {
    switch (dwStamps) {
    // The record holds AUTOMATIC here until a run has settled on one of the other kinds, so the
    // text speaks of the choice still to come.
    case ZEMBREL_STAMPS_AUTOMATIC:
        return L"chosen when the graph runs";
    case ZEMBREL_STAMPS_INPUT_TIMES:
        return L"the input's times";
    case ZEMBREL_STAMPS_BYTE_POSITIONS:
        return L"byte positions";
    case ZEMBREL_STAMPS_STREAM_TIME:
        return L"the stream's own time";
    case ZEMBREL_STAMPS_NONE:
        return L"none";
    default:
        return L"unknown (" + std::to_wstring(dwStamps) + L")";
    }
}

// Puts the page's name on each traced result, so that a method can trace and return in one
// statement.
HRESULT PageResult(const void* pPage, LPCWSTR pCall, HRESULT hr) {
    return TraceResult(pPage, L"property page", pCall, hr);
}

}  // namespace

// Pairs each value control with its text and touches no window. Refresh blanks the ids from
// IDC_PROGRAM to IDC_OUTPUT_STAMPS when there is no reading, so a control added here needs an id
// inside that range to be blanked too.
std::vector<ZEMBREL_PAGE_TEXT> ZembrelPageTexts(const ZEMBREL_STATUS& status) {
    // A packet length of 0 would make the rate 0, hence the fallback. Example: 1024 ticks per
    // packet are 24,576,000 / 1024 = 24,000 packets a second, and with 188 * 8 = 1504 bits each
    // that gives 36.096 Mbit/s. A pace of 0 or less shows "-" and avoids the division.
    const DWORD cbPacket = status.dwStridePacketLength != 0 ? status.dwStridePacketLength : kTransportPacketBytes;
    // Packets a second at the pace, times the bits of a packet.
    const std::wstring rate =
        status.dTicksPerPacket > 0.0
            ? Format(L"%.3f Mbit/s", kTicksPerSecond / status.dTicksPerPacket * cbPacket * 8.0 / 1e6) +
                  L" (" + std::to_wstring(cbPacket) + L"-byte packets)"
            : std::wstring(L"-");
    return {
        {IDC_PROGRAM, std::to_wstring(status.wProgramNumber) +
                          (status.bProgramNumberFound ? L" (found)" : L" (default)")},
        {IDC_PMT_PID, Pid(status.wPmtPid, status.bPmtPidFound)},
        {IDC_PCR_PID, Pid(status.wPcrPid, status.bPcrPidFound)},
        {IDC_PACE, Format(L"%.3f ticks per packet", status.dTicksPerPacket)},
        {IDC_RATE, rate},
        {IDC_PACKETS_CONVERTED, Count(status.ullPacketsConverted)},
        {IDC_PCRS_READ, Count(status.ullPcrsRead)},
        {IDC_ESTIMATES_ACCEPTED, Count(status.ullEstimatesAccepted)},
        {IDC_ESTIMATES_REJECTED, Count(status.ullEstimatesRejected)},
        {IDC_SAMPLES_IN, Count(status.ullSamplesReceived)},
        {IDC_SAMPLES_OUT, Count(status.ullSamplesDelivered)},
        {IDC_UNFINISHED_DROPPED,
         Count(status.ullUnfinishedPacketsDropped) + L" (" + Count(status.ullUnfinishedBytesDropped) + L" bytes)"},
        {IDC_STRIDE_RECORD, L"offset " + std::to_wstring(status.dwStrideOffset) + L", packet length " +
                                std::to_wstring(status.dwStridePacketLength) + L", stride " +
                                std::to_wstring(status.dwStride)},
        {IDC_INPUT_MODE, InputModeText(status.dwInputMode)},
        {IDC_OUTPUT_STAMPS, OutputStampsText(status.dwStamps)},
    };
}

// The nothrow new turns a failed allocation into a null return with E_OUTOFMEMORY in *phr, when
// phr is given; on success *phr is left as the caller set it.
CUnknown* WINAPI CZembrelPropertyPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* pPage = new (std::nothrow) CZembrelPropertyPage(pUnk);
    if (pPage == nullptr) {
        TRACE_NOTE(nullptr, L"property page", L"CreateInstance", L"out of memory");
        if (phr != nullptr) *phr = E_OUTOFMEMORY;
    }
    return pPage;
}

CZembrelPropertyPage::CZembrelPropertyPage(LPUNKNOWN pUnk) : CUnknown(L"TS Zembrel Properties", pUnk) {}

// A frame that lets the page go without Deactivate leaves no window behind
// whose procedure lives in this module.
CZembrelPropertyPage::~CZembrelPropertyPage() { DestroyDialog(); }

HRESULT CZembrelPropertyPage::Traced(LPCWSTR pCall, HRESULT hr) const { return PageResult(this, pCall, hr); }

// Answers IPropertyPage itself and leaves the other interfaces, IUnknown among them, to the base
// class. Being the non-delegating form, it is what an outer object reaches when the page is
// aggregated.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IPropertyPage)) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
    // A site is given once, and taken back with null before another.
    if (pPageSite != nullptr && m_pSite) {
        TRACE_NOTE(this, L"property page", L"IPropertyPage::SetPageSite", L"the page has a site already");
        return Traced(L"IPropertyPage::SetPageSite", E_UNEXPECTED);
    }
    // Null ends the link to the frame; OnMessage tests m_pSite before it reports a change.
    m_pSite = pPageSite;
    return Traced(L"IPropertyPage::SetPageSite", S_OK);
}

// Takes the new objects all or none: they are gathered in local lists, and a null object, one
// without both interfaces, or a lack of memory returns before the swap, with the page still on its
// former objects. A count of 0 empties the page.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
    if (cObjects > 0 && ppUnk == nullptr) return Traced(L"IPropertyPage::SetObjects", E_POINTER);
    std::vector<ComPtr<IZembrelStatus>> status;
    std::vector<ComPtr<IZembrelSettings>> settings;
    try {
        for (ULONG i = 0; i < cObjects; ++i) {
            ComPtr<IZembrelStatus> pStatus;
            ComPtr<IZembrelSettings> pSettings;
            if (ppUnk[i] == nullptr ||
                FAILED(ppUnk[i]->QueryInterface(IID_IZembrelStatus, pStatus.ReleaseAndGetVoidAddressOf())) ||
                FAILED(ppUnk[i]->QueryInterface(IID_IZembrelSettings, pSettings.ReleaseAndGetVoidAddressOf()))) {
                TRACE_NOTE(this, L"property page", L"IPropertyPage::SetObjects",
                           L"object %lu is no TS Zembrel filter (no IZembrelStatus and IZembrelSettings)",
                           static_cast<unsigned long>(i));
                return Traced(L"IPropertyPage::SetObjects", E_NOINTERFACE);
            }
            status.push_back(std::move(pStatus));
            settings.push_back(std::move(pSettings));
        }
    } catch (const std::bad_alloc&) {
        return Traced(L"IPropertyPage::SetObjects", E_OUTOFMEMORY);
    }
    // The swaps cannot throw, so both lists change together and stay in step; the former objects
    // are released when the locals go out of scope.
    m_Status.swap(status);
    m_Settings.swap(settings);
    // The page starts from the setting of the objects it now shows.
    m_bDirty = false;
    m_dwStampsChosen = ZEMBREL_STAMPS_AUTOMATIC;
    // With several filters the first one speaks for all: its setting and its status are shown,
    // while Apply writes to each. AUTOMATIC stands when there is no object.
    if (!m_Settings.empty()) m_Settings.front()->GetStamps(&m_dwStampsChosen);
    if (m_hwnd != nullptr) Refresh();
    return Traced(L"IPropertyPage::SetObjects", S_OK);
}

// WM_INITDIALOG stores the window in m_hwnd while CreateDialogParamW is still running, so Refresh,
// SetTimer and Move below can already use it.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Activate(HWND hWndParent, LPCRECT pRect, BOOL) {
    if (pRect == nullptr) return Traced(L"IPropertyPage::Activate", E_POINTER);
    if (m_hwnd != nullptr) {
        TRACE_NOTE(this, L"property page", L"IPropertyPage::Activate", L"the page is active already");
        return Traced(L"IPropertyPage::Activate", E_UNEXPECTED);
    }
    // The dialog starts hidden; the frame shows it with Show.
    const HWND hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(IDD_ZEMBREL_PAGE), hWndParent, DialogProc,
                                         reinterpret_cast<LPARAM>(this));
    if (hwnd == nullptr) {
        // The dialog procedure may have stored a window before the creation failed; clearing it
        // keeps the page inactive, so that a later Activate is not refused.
        m_hwnd = nullptr;
        const DWORD dwError = GetLastError();
        TRACE_NOTE(this, L"property page", L"IPropertyPage::Activate", L"the dialog cannot be made: error %lu",
                   static_cast<unsigned long>(dwError));
        return Traced(L"IPropertyPage::Activate", dwError != 0 ? HRESULT_FROM_WIN32(dwError) : E_FAIL);
    }
    // Filled once at once; the first WM_TIMER comes only after half a second.
    Refresh();
    SetTimer(m_hwnd, kRefreshTimer, kRefreshMilliseconds, nullptr);
    Move(pRect);
    return Traced(L"IPropertyPage::Activate", S_OK);
}

// Shared by Deactivate and the destructor, and does nothing without a dialog, so the destructor
// may run after a proper Deactivate.
void CZembrelPropertyPage::DestroyDialog() {
    if (m_hwnd == nullptr) return;
    KillTimer(m_hwnd, kRefreshTimer);
    // The dialog forgets its page first: no message reaches a page that
    // goes.
    SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
    // Messages sent during the destruction find no page in DWLP_USER, and DialogProc answers them
    // with FALSE.
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Deactivate() {
    if (m_hwnd == nullptr) {
        TRACE_NOTE(this, L"property page", L"IPropertyPage::Deactivate", L"the page is not active");
        return Traced(L"IPropertyPage::Deactivate", E_UNEXPECTED);
    }
    DestroyDialog();
    return Traced(L"IPropertyPage::Deactivate", S_OK);
}

// The size is measured once and kept in m_Size, where a width of 0 means not measured yet; the
// title is allocated afresh for each call.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
    if (pPageInfo == nullptr) return Traced(L"IPropertyPage::GetPageInfo", E_POINTER);
    // The size of the dialog in pixels, from its template in dialog units:
    // made once, hidden, to be measured.
    if (m_Size.cx == 0) {
        RECT rc{};
        if (m_hwnd != nullptr) {
            GetWindowRect(m_hwnd, &rc);
        } else {
            // The null last argument keeps DialogProc from tying this window to the page, so
            // m_hwnd stays null and the page does not count as active.
            const HWND hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(IDD_ZEMBREL_PAGE), GetDesktopWindow(),
                                                 DialogProc, 0);
            if (hwnd == nullptr) {
                TRACE_NOTE(this, L"property page", L"IPropertyPage::GetPageInfo",
                           L"the dialog cannot be made: error %lu", static_cast<unsigned long>(GetLastError()));
                return Traced(L"IPropertyPage::GetPageInfo", E_FAIL);
            }
            GetWindowRect(hwnd, &rc);
            DestroyWindow(hwnd);
        }
        // GetWindowRect gives screen coordinates, so the size is the difference of the edges: left
        // 100 and right 420 make a width of 320.
        m_Size = {rc.right - rc.left, rc.bottom - rc.top};
    }
    static constexpr WCHAR kTitle[] = L"TS Zembrel";
    // The frame owns the title and frees it with CoTaskMemFree, so it must come from the COM
    // allocator and not point at kTitle. The array's size counts the terminator, which the copy
    // below therefore includes.
    auto* pTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(kTitle)));
    if (pTitle == nullptr) return Traced(L"IPropertyPage::GetPageInfo", E_OUTOFMEMORY);
    std::wmemcpy(pTitle, kTitle, std::size(kTitle));
    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = pTitle;
    pPageInfo->size = m_Size;
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = nullptr;
    pPageInfo->dwHelpContext = 0;
    return Traced(L"IPropertyPage::GetPageInfo", S_OK);
}

// Passes the frame's show command on to the window; unless it hides the page, the whole page is
// also marked for repainting.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Show(UINT nCmdShow) {
    if (m_hwnd == nullptr) return Traced(L"IPropertyPage::Show", E_UNEXPECTED);
    ShowWindow(m_hwnd, static_cast<int>(nCmdShow));
    if (nCmdShow != SW_HIDE) InvalidateRect(m_hwnd, nullptr, TRUE);
    return Traced(L"IPropertyPage::Show", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Move(LPCRECT pRect) {
    if (pRect == nullptr) return Traced(L"IPropertyPage::Move", E_POINTER);
    if (m_hwnd == nullptr) return Traced(L"IPropertyPage::Move", E_UNEXPECTED);
    // MoveWindow wants a width and a height where the rectangle has edges: left 10 and right 310
    // become x 10 and width 300.
    MoveWindow(m_hwnd, pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
    return Traced(L"IPropertyPage::Move", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::IsPageDirty() {
    // S_FALSE is a success code: the frame must compare with S_OK, as SUCCEEDED holds for a clean
    // page too.
    return Traced(L"IPropertyPage::IsPageDirty", m_bDirty ? S_OK : S_FALSE);
}

// Writes the pending choice to the filters in turn and stops at the first that refuses. Those
// before it keep the new setting, but m_bDirty stays set, so another Apply goes through the whole
// list again.
HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Apply() {
    if (!m_bDirty) return Traced(L"IPropertyPage::Apply", S_OK);
    if (m_Settings.empty()) {
        TRACE_NOTE(this, L"property page", L"IPropertyPage::Apply", L"the page has no objects to apply a setting to");
        return Traced(L"IPropertyPage::Apply", E_UNEXPECTED);
    }
    for (const ComPtr<IZembrelSettings>& pSettings : m_Settings) {
        const HRESULT hr = pSettings->SetStamps(m_dwStampsChosen);
        if (FAILED(hr)) {
            TRACE_NOTE(this, L"property page", L"IPropertyPage::Apply", L"SetStamps(%lu) fails: %ls",
                       static_cast<unsigned long>(m_dwStampsChosen), HresultText(hr).c_str());
            return Traced(L"IPropertyPage::Apply", hr);
        }
    }
    // Cleared before Refresh, which takes the filter's own setting into the combo box only while
    // no choice is pending.
    m_bDirty = false;
    if (m_hwnd != nullptr) Refresh();
    return Traced(L"IPropertyPage::Apply", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::Help(LPCOLESTR) {
    // No help file: the frame offers none.
    return Traced(L"IPropertyPage::Help", E_NOTIMPL);
}

HRESULT STDMETHODCALLTYPE CZembrelPropertyPage::TranslateAccelerator(MSG* pMsg) {
    if (pMsg == nullptr) return Traced(L"IPropertyPage::TranslateAccelerator", E_POINTER);
    // Tab and the arrow keys move between the page's own controls.
    const bool bTaken = m_hwnd != nullptr && IsDialogMessageW(m_hwnd, pMsg);
    // S_OK tells the frame that the message has been dealt with; S_FALSE leaves it to the frame,
    // which is also the answer while the page has no dialog.
    return Traced(L"IPropertyPage::TranslateAccelerator", bTaken ? S_OK : S_FALSE);
}

// Takes one reading of the first filter and brings the controls up to it. Runs on activation, on
// each timer tick, after Apply, and when SetObjects changes the objects of an active page.
void CZembrelPropertyPage::Refresh() {
    if (m_hwnd == nullptr) return;
    ZEMBREL_STATUS status{};
    status.cbSize = sizeof(status);
    // The order matters: front() may be called only on a list that is not empty. A record shorter
    // than the second form lacks the stride, input mode and stamps fields, so it counts as no
    // reading.
    if (m_Status.empty() || FAILED(m_Status.front()->GetStatus(&status)) ||
        status.cbSize < ZEMBREL_STATUS_SECOND_SIZE) {
        // Nothing to show: every value is blank.
        for (int iControl = IDC_PROGRAM; iControl <= IDC_OUTPUT_STAMPS; ++iControl) {
            // The loop walks the id values themselves, so every id between the two ends is
            // blanked.
            SetDlgItemTextW(m_hwnd, iControl, L"");
        }
    } else {
        try {
            for (const ZEMBREL_PAGE_TEXT& text : ZembrelPageTexts(status)) {
                // Only a text that changed is set again, so that the page
                // does not flicker twice a second.
                WCHAR szShown[128];
                GetDlgItemTextW(m_hwnd, text.iControl, szShown, static_cast<int>(std::size(szShown)));
                if (text.text != szShown) SetDlgItemTextW(m_hwnd, text.iControl, text.text.c_str());
            }
        } catch (const std::bad_alloc&) {
            // The texts stay as they were until the next reading.
        }
        // Another client may change the setting while the page is open, so a clean page follows
        // the filter. A pending choice is kept, as the next tick would otherwise undo it before
        // Apply; a value beyond the list is ignored.
        if (!m_bDirty && status.dwStampsSetting <= ZEMBREL_STAMPS_NONE) m_dwStampsChosen = status.dwStampsSetting;
    }
    // Setting the selection only when it differs leaves the control alone on most ticks.
    // CB_SETCURSEL sends no CBN_SELCHANGE, so this does not mark the page dirty.
    if (SendDlgItemMessageW(m_hwnd, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0) != static_cast<LRESULT>(m_dwStampsChosen)) {
        SendDlgItemMessageW(m_hwnd, IDC_STAMPS_SETTING, CB_SETCURSEL, m_dwStampsChosen, 0);
    }
}

// Static because the system calls it; the page travels from the creation parameter into DWLP_USER
// and is looked up there for later messages. Messages that come before WM_INITDIALOG find 0 there
// and get FALSE.
INT_PTR CALLBACK CZembrelPropertyPage::DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_INITDIALOG) {
        // lParam is the page, or null for the dialog that GetPageInfo measures.
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        if (lParam != 0) reinterpret_cast<CZembrelPropertyPage*>(lParam)->m_hwnd = hwnd;
        for (const LPCWSTR pChoice : kStampsChoices) {
            // The list index serves as the ZEMBREL_STAMPS value in both directions: Refresh
            // selects by value and OnMessage reads the index back, so item 2 is BYTE_POSITIONS.
            SendDlgItemMessageW(hwnd, IDC_STAMPS_SETTING, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(pChoice));
        }
        return TRUE;
    }
    auto* pPage = reinterpret_cast<CZembrelPropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return pPage != nullptr ? pPage->OnMessage(uMsg, wParam, lParam) : FALSE;
}

// Handles the refresh timer and the stamps combo box; FALSE leaves a message to the dialog's
// default handling.
INT_PTR CZembrelPropertyPage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
    case WM_TIMER:
        if (wParam != kRefreshTimer) return FALSE;
        Refresh();
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_STAMPS_SETTING && HIWORD(wParam) == CBN_SELCHANGE) {
            const LRESULT iChoice = SendDlgItemMessageW(m_hwnd, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0);
            // CB_GETCURSEL gives CB_ERR, which is negative, when nothing is selected; such an
            // index must not become a setting.
            if (iChoice < 0 || static_cast<size_t>(iChoice) >= std::size(kStampsChoices)) return TRUE;
            // Picking the shown value again on a clean page changes nothing. Once dirty, the page
            // stays so even when the user returns to the former value, and Apply then simply
            // writes that value.
            if (static_cast<DWORD>(iChoice) != m_dwStampsChosen || m_bDirty) {
                m_dwStampsChosen = static_cast<DWORD>(iChoice);
                m_bDirty = true;
                // The frame enables its Apply button.
                if (m_pSite) m_pSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
            }
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
