// Alone in its file: a test's fake clock defines these two instead.
#include <windows.h>

#include "port.h"

namespace {

const uint64_t TICKS_PER_USEC = 10;                 // FILETIME counts 100 ns ticks
const uint64_t EPOCH_TICKS = 116444736000000000ULL; // 1601 to 1970
const uint64_t USEC_PER_SEC = 1000000;
const uint64_t USEC_PER_MSEC = 1000;
const DWORD SLEEP_MAX_MS = 0x7FFFFFFF;

} // namespace

extern "C" {

void port_clock(struct timeval *now)
{
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t ticks = ((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime) - EPOCH_TICKS;
    uint64_t usec = ticks / TICKS_PER_USEC;
    now->tv_sec = (long)(usec / USEC_PER_SEC);
    now->tv_usec = (long)(usec % USEC_PER_SEC);
}

void port_sleep_us(uint64_t usec)
{
    // Sleep() counts whole milliseconds: rounded up, a short wait still
    // yields instead of spinning.
    uint64_t ms = (usec + USEC_PER_MSEC - 1) / USEC_PER_MSEC;
    Sleep(ms > SLEEP_MAX_MS ? SLEEP_MAX_MS : (DWORD)ms);
}

} // extern "C"
