// The waits' test of time, on whichever clock port_clock() is.
#include "port.h"

namespace {

const uint32_t USEC_PER_SEC = 1000000;

} // namespace

extern "C" {

int time_elapsed(const struct timeval *start, uint64_t usec)
{
    return time_left_us(start, usec) == 0 ? 1 : 0;
}

uint64_t time_left_us(const struct timeval *start, uint64_t usec)
{
    struct timeval now;
    port_clock(&now);
    // 32-bit on purpose: a clock set back, or a wrap after about 2147 s,
    // gives a negative difference that counts as elapsed.
    uint32_t d = (uint32_t)(now.tv_sec - start->tv_sec) * USEC_PER_SEC + (uint32_t)(now.tv_usec - start->tv_usec);
    uint64_t passed = (uint64_t)(int64_t)(int32_t)d;
    return passed >= usec ? 0 : usec - passed;
}

} // extern "C"
