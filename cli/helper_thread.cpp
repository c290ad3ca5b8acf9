/*
 * Starts and joins helper threads, each with signals blocked except for faults, SIGABRT and
 * SIGXFSZ. StartWithBuffers creates the buffers before the thread, so run finds them all in place,
 * and shrinks to one buffer when the start fails.
 */
#include "helper_thread.h"

#include <system_error>
#include <utility>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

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
    // A destructor puts the creator's mask back, so it is restored even when the std::thread
    // constructor throws.
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(run));
#endif
}

bool StartWithBuffers(bool threaded, std::size_t count, std::size_t bytes, std::vector<PageBuffer>& buffers,
                      std::thread& thread, std::function<void()> run) {
    // With room for count reserved, the emplace_back calls do not reallocate and move the buffers.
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

void JoinHelper(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace zembrel::cli
