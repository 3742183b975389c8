// Alone in its file: a test's fake clock defines these two instead.
#include <unistd.h>

#include "port.h"

namespace {

const uint64_t USEC_PER_SEC = 1000000;

} // namespace

extern "C" {

void port_clock(struct timeval *now)
{
    gettimeofday(now, nullptr);
}

void port_sleep_us(uint64_t usec)
{
    // usleep() takes less than a second at a time on some systems.
    for (; usec >= USEC_PER_SEC; usec -= USEC_PER_SEC - 1)
        usleep((useconds_t)(USEC_PER_SEC - 1));
    usleep((useconds_t)usec);
}

} // extern "C"
