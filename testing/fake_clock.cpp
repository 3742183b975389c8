#include "fake_clock.h"

#include <sys/time.h>
#include <unistd.h>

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

extern "C" int gettimeofday(struct timeval *tv, void *) __THROW
{
    using namespace fake_clock;
    int64_t t = now();
    tv->tv_sec = (time_t)(t / 1000000);
    tv->tv_usec = (suseconds_t)(t % 1000000);
    advance(step_us);
    count++;
    return 0;
}

// Sleeping moves the test's clock instead of the test: the device side and
// the simulator wait with usleep(), so their waits cost no real time here.
extern "C" int usleep(useconds_t us)
{
    fake_clock::advance((int64_t)us);
    fake_clock::sleep_count++;
    return 0;
}
