// The tool's helper threads (reading ahead, writing behind).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "file_io.h"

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

// The buffers and the thread of a helper (reading ahead, writing behind):
// count buffers of bytes each and run on a helper thread, or, when threaded
// is false or no thread can be had, one buffer and no thread (the plain
// path). Returns whether the thread runs.
bool StartWithBuffers(bool threaded, std::size_t count, std::size_t bytes, std::vector<PageBuffer>& buffers,
                      std::thread& thread, std::function<void()> run);

// Sets stop under lock, wakes the helper waiting on changed, and waits for
// its thread to end (if it runs).
void StopHelper(std::mutex& lock, std::condition_variable& changed, bool& stop, std::thread& thread);

}  // namespace zembrel::cli
