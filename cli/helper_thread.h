// The tool's helper threads (reading ahead, writing behind).
#pragma once

#include <functional>
#include <thread>

namespace zembrel::cli {

// Starts run on a new thread that takes no signal meant for the process:
// those are handled on the tool's own thread, whose changes to what the
// handler reads are guarded by blocking them there. The signals the system
// sends to the thread that caused them stay open: faults, and SIGXFSZ,
// which a write past the file size limit raises and which ends the run as
// it does without a helper thread (the handler reads nothing that changes
// while such a thread lives). On Windows the console's events come on a
// thread of their own. Throws std::system_error when no thread can be had.
std::thread StartHelperThread(std::function<void()> run);

}  // namespace zembrel::cli
