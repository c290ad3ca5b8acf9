#include "io/helper_thread.h"

#include <system_error>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>

namespace zembrel::cli {

std::thread StartHelperThread(std::function<void()> run) {
#if defined(_WIN32)
    return std::thread(std::move(run));
#else
    // A new thread starts with its creator's signal mask.
    sigset_t held;
    sigfillset(&held);
    for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGXFSZ}) sigdelset(&held, own);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(run));
#endif
}

bool StartWithBuffers(bool threaded, std::size_t count, std::size_t bytes, std::vector<PageBuffer>& buffers,
                      std::thread& thread, std::function<void()> run) {
    buffers.reserve(count);
    for (std::size_t i = 0; i < (threaded ? count : 1); ++i) buffers.emplace_back(bytes);
    if (!threaded) return false;
    try {
        thread = StartHelperThread(std::move(run));
        return true;
    } catch (const std::system_error&) {
        buffers.erase(buffers.begin() + 1, buffers.end());  // no thread to be had: the plain path
        return false;
    }
}

std::size_t UsableCpus() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(process)));
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

OutputKind OutputKindOf(const InputFile& input, const OutputFile& output) {
    if (output.DiscardsWrites()) return OutputKind::kDiscarding;
    if (output.IsPipe() || (input.Live() && output.WrittenAsItGoes())) return OutputKind::kPipe;
    return OutputKind::kFile;
}

bool HelpersPay(OutputKind output, std::size_t cpus) {
    // Measured with taskset on 1, 2, 4 and 15 CPUs of a machine that
    // others kept busy, against the threads of the version before, the
    // median of 11 interleaved pairs: on 1 CPU one thread takes 0.48 of
    // the threads' time to the null device, 0.63 to a file and 0.76 into a
    // pipe, on 2 CPUs 0.75, 0.91 and 1.00; on 4 it takes 1.56 of their
    // time to the null device and 1.03 to a file, so there the threads
    // stay. Into a pipe, whose reader sets the pace, they gained nothing
    // at any count (1.03 on 4 CPUs, 0.95 on 15) and cost half as much CPU
    // time again.
    switch (output) {
        case OutputKind::kFile:
        case OutputKind::kDiscarding: return cpus >= 3;
        case OutputKind::kPipe: return false;
    }
    return false;
}

void JoinHelper(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace zembrel::cli
