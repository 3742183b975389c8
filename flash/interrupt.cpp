// Ctrl-C, caught once and for the whole run.  The handler only sets flags
// (upgrade_interrupt is safe there) or ends the program with _exit, both
// safe in a signal handler.
#include "interrupt.h"

#include <stdlib.h>
#include <unistd.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "port.h"
#include "upgrade.h"

namespace interrupt {
namespace {

volatile sig_atomic_t presses;

void on_interrupt(int)
{
    // The handler does not interrupt itself: SIGINT waits while it runs.
    if (presses > 0)
        _exit(EXIT_INTERRUPTED);
#ifdef _WIN32
    // Its C runtime puts the default back before calling a handler.
    signal(SIGINT, on_interrupt);
#endif
    presses = 1;
    upgrade_interrupt();
}

} // namespace

void catch_it()
{
    port_catch_interrupt(on_interrupt);
}

bool asked()
{
    return presses > 0;
}

std::thread shielded(std::function<void()> work)
{
#ifdef _WIN32
    // Ctrl-C comes on a thread of its own there, and cuts no read short.
    return std::thread(std::move(work));
#else
    // A new thread starts with its creator's signal mask.
    sigset_t quiet, before;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quiet, &before);
    std::thread t(std::move(work));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
#endif
}

} // namespace interrupt
