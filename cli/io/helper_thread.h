// The tool's helper threads (reading ahead, writing behind).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "files/file_io.h"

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

// The CPUs that this process may run on (its affinity, which taskset or a
// container sets; not the machine's count), at least 1.
std::size_t UsableCpus();

// What a run writes to, as far as its helper threads care.
enum class OutputKind {
    kFile,        // written behind, on a thread of its own
    kDiscarding,  // the null device: a write costs nothing
    kPipe,        // written by the converting thread (a pipe, a live run's device)
};

// The kind of output: the null device; a pipe, or whatever a live input
// (InputFile::Live) is written to as it goes; else a file.
OutputKind OutputKindOf(const InputFile& input, const OutputFile& output);

// Whether reading ahead (and, for a file, writing behind) on helper threads
// makes a run faster than one thread that reads, converts and writes in
// turn, for an output of that kind on cpus CPUs. The threads cost copies
// and hand-overs that only free CPUs pay back (docs/performance.md).
bool HelpersPay(OutputKind output, std::size_t cpus);

// How a helper and the tool's thread wait for each other as buffers change
// hands. A buffer is ready, as a rule, within a few microseconds of being
// asked for: Wait first looks again for a short while (yielding its CPU
// to any thread that waits for one), and only then sleeps; Wake calls the
// system only when the other side sleeps. The state that the condition
// reads is kept in atomics (sequentially consistent: the store of a change
// and the look at the sleepers cannot pass each other, so a change never
// goes unseen by a side that went to sleep).
class HandOverSignal {
public:
    // Returns once ready() holds (it is called again and again).
    template <typename Ready>
    void Wait(Ready ready) {
        if (SpinUntil(ready)) return;
        std::unique_lock held(m_lock);
        m_sleepers.fetch_add(1);
        m_changed.wait(held, ready);
        m_sleepers.fetch_sub(1);
    }
    // After a change that a Wait may be waiting for.
    void Wake() {
        if (m_sleepers.load() == 0) return;
        const std::lock_guard held(m_lock);
        m_changed.notify_all();
    }

private:
    // Looks at ready() for up to kSpinTime, giving the CPU to any other
    // thread that waits for it between looks at the clock: the other side
    // may be waiting for this very CPU (more threads than free CPUs, on a
    // busy or small machine), and a spin that kept it would hold up what
    // it waits for.
    template <typename Ready>
    static bool SpinUntil(Ready& ready) {
        const auto start = std::chrono::steady_clock::now();
        do {
            for (int i = 0; i < kSpinsPerLook; ++i) {
                if (ready()) return true;
                Pause();
            }
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() - start < kSpinTime);
        return ready();
    }
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    // Longer than the other side takes for a buffer, as a rule, and short
    // next to a sleep and a wake by the system.
    static constexpr std::chrono::microseconds kSpinTime{50};
    static constexpr int kSpinsPerLook = 64;  // looks at ready() between looks at the clock

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<int> m_sleepers{0};
};

// Waits for the thread of a helper (if it runs) once it was told to stop.
void JoinHelper(std::thread& thread);

}  // namespace zembrel::cli
