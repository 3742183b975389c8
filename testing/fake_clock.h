// The wall clock of a test: port_clock() and port_sleep_us() (and, on POSIX
// systems, gettimeofday() and usleep()) are replaced in every test
// executable that links this, so waits run on time the test controls and
// sleeping only moves that time on.
#ifndef VESK_FAKE_CLOCK_H
#define VESK_FAKE_CLOCK_H

#include <cstdint>

namespace fake_clock {

// Sets the time (microseconds since 1970) and how far every read advances it.
void set(int64_t now_us, int64_t step_us = 1000);
void advance(int64_t us);
int64_t now();
// Number of clock reads since the last set().
uint64_t reads();
// Number of sleeps since the last set().
uint64_t sleeps();

} // namespace fake_clock

#endif
