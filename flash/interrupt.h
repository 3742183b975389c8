// Ctrl-C.  The first one asks every upgrade to stop at its next request
// boundary, so that each unit is left in a state that can be said and that
// a new run finishes; it also ends a wait for a unit.  A second one ends
// the program at once.
#ifndef VESK_FLASH_INTERRUPT_H
#define VESK_FLASH_INTERRUPT_H

#include <signal.h>

#include <functional>
#include <thread>

namespace interrupt {

const int EXIT_INTERRUPTED = 128 + SIGINT;

// Catches Ctrl-C from now on.
void catch_it();
// Whether Ctrl-C was pressed since catch_it().
bool asked();
// Runs `work` on a new thread that Ctrl-C never lands on, so that no read
// of a device is cut short by it: an upgrade stops between two requests.
std::thread shielded(std::function<void()> work);

} // namespace interrupt

#endif
