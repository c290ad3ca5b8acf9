#include "helper_thread.h"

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
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};
    return std::thread(std::move(run));
#endif
}

}  // namespace zembrel::cli
