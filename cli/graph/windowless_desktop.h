// A desktop of its own for a DirectShow graph (Windows), for as long as
// the graph lives: convert --directshow runs its graph there, and the
// bench's measure of the platform runtime's load does the same.
#pragma once

#include <windows.h>

namespace zembrel::cli {

// A desktop of its own for the graph, on a window station without a
// display, for as long as the graph lives. The graph shows no window, but
// the platform's filter graph manager loads the common controls, which
// ask for the thread's desktop; on the interactive window station that
// starts a desktop shell for the session when none runs yet (under Wine,
// "explorer.exe /desktop", a quarter of a second, which then fails
// without a display). A window station without a display makes its
// desktops without one. Where the system refuses either, the graph runs
// on the desktop the thread has.
class WindowlessDesktop {
public:
    WindowlessDesktop() : m_previousStation(GetProcessWindowStation()), m_previousDesktop(GetThreadDesktop(GetCurrentThreadId())) {
        m_station = CreateWindowStationW(nullptr, 0, WINSTA_ALL_ACCESS, nullptr);
        if (m_station == nullptr || !SetProcessWindowStation(m_station)) return;
        m_stationSet = true;
        m_desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        m_desktopSet = m_desktop != nullptr && SetThreadDesktop(m_desktop);
    }
    ~WindowlessDesktop() {
        if (m_desktopSet) SetThreadDesktop(m_previousDesktop);
        if (m_stationSet) SetProcessWindowStation(m_previousStation);
        if (m_desktop != nullptr) CloseDesktop(m_desktop);
        if (m_station != nullptr) CloseWindowStation(m_station);
    }
    WindowlessDesktop(const WindowlessDesktop&) = delete;
    WindowlessDesktop& operator=(const WindowlessDesktop&) = delete;

private:
    HWINSTA m_previousStation;
    HDESK m_previousDesktop;
    HWINSTA m_station = nullptr;
    HDESK m_desktop = nullptr;
    bool m_stationSet = false;
    bool m_desktopSet = false;
};

}  // namespace zembrel::cli
