#include "fake_clock.h"

#include <sys/time.h>
#include <unistd.h>

#include "port.h"

namespace fake_clock {
namespace {

int64_t now_us = 1700000000LL * 1000000;
int64_t step_us = 1000;
uint64_t count;
uint64_t sleep_count;

} // namespace

void set(int64_t t, int64_t step)
{
    now_us = t;
    step_us = step;
    count = 0;
    sleep_count = 0;
}

void advance(int64_t us)
{
    now_us += us;
}

int64_t now()
{
    return now_us;
}

uint64_t reads()
{
    return count;
}

uint64_t sleeps()
{
    return sleep_count;
}

} // namespace fake_clock

namespace {

void read_clock(struct timeval *tv)
{
    using namespace fake_clock;
    int64_t t = now();
    tv->tv_sec = (decltype(tv->tv_sec))(t / 1000000);
    tv->tv_usec = (decltype(tv->tv_usec))(t % 1000000);
    advance(step_us);
    count++;
}

// Sleeping moves the test's clock instead of the test, so waits cost no real time.
void sleep_on_clock(uint64_t us)
{
    fake_clock::advance((int64_t)us);
    fake_clock::sleep_count++;
}

} // namespace

// The device side and the simulator read the clock and sleep through these.
extern "C" void port_clock(struct timeval *now)
{
    read_clock(now);
}

extern "C" void port_sleep_us(uint64_t usec)
{
    sleep_on_clock(usec);
}

// Code that calls the system's clock directly runs on the same time.
#ifndef _WIN32
extern "C" int gettimeofday(struct timeval *tv, void *) __THROW
{
    read_clock(tv);
    return 0;
}

extern "C" int usleep(useconds_t us)
{
    sleep_on_clock(us);
    return 0;
}
#endif
