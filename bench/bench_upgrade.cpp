// Host cost of the upgrade against the simulated device: one flash-write
// exchange, and whole upgrades of the default "App" area with no wire delay
// and with the 1 ms-per-report wire model.
//
// The fake clock (testing/fake_clock.cpp) replaces gettimeofday(), so
// the 2 s reboot wait and the device's reset delay take no real time; Google
// Benchmark times with clock_gettime() and is not affected by it.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "discovery.h"
#include "fake_clock.h"
#include "hid_cmd.h"
#include "log.h"
#include "upgrade.h"
#include "vesk_sim.h"

namespace {

const int64_t CLOCK_START_US = 1700000000LL * 1000000;
const int64_t CLOCK_STEP_US = 100000; // every reading moves on 100 ms: a wait ends after a few dozen
const uint32_t PAGE = 128;
const uint32_t CHUNK = UPGRADE_PAGES_PER_CHUNK * PAGE;
const uint32_t APP_BYTES = 49152; // the simulator's default "App" area: 384 pages
const uint32_t WIRE_US = 1000;
const double KIB = 1024.0;

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 31 + i / 256 + 1);
    return b;
}

void no_progress(int32_t, void *)
{
}

// A bootloader on a fresh bus and a handle to it.
usb_dev *fresh_bootloader(uint32_t wire_us)
{
    vesk_sim_reset();
    fake_clock::set(CLOCK_START_US, CLOCK_STEP_US);
    vesk_sim_set_wire_delay_us(wire_us);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    return usb_init();
}

// write_chunk of three 128-byte pages: build, frame into 7 reports, the
// device's answer, decode and status check.
void BM_WriteChunk(benchmark::State &state)
{
    usb_dev *dev = fresh_bootloader(0);
    if (!dev) {
        state.SkipWithError("no simulated bootloader");
        return;
    }
    std::vector<uint8_t> data = pattern(CHUNK);
    for (auto _ : state) {
        if (write_chunk(0, data.data(), CHUNK, dev) < 0) {
            state.SkipWithError("flash write refused");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * CHUNK);
    dev->close(dev);
}
BENCHMARK(BM_WriteChunk);

// The whole upgrade from an open bootloader handle: geometry, 128 writes,
// verify, reset, the wait for the application, "done".  The opening of the
// bootloader is left out.  With a wire delay the figure to read is `ratio`:
// measured time over the reports on the wire times the delay.
void BM_UpgradeApp(benchmark::State &state)
{
    uint32_t wire_us = (uint32_t)state.range(0);
    std::vector<uint8_t> image = pattern(APP_BYTES);
    uint64_t reports = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        usb_dev *dev = fresh_bootloader(wire_us);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        int rc = dev ? doit(dev, image.data(), APP_BYTES, nullptr, no_progress) : -1;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        reports = vesk_sim_reports_written() + vesk_sim_reports_read();
        bool flashed = std::memcmp(vesk_sim_flash(nullptr), image.data(), APP_BYTES) == 0;
        state.ResumeTiming();
        if (rc < 0 || !flashed || vesk_sim_done_count() != 1) {
            state.SkipWithError("upgrade failed");
            break;
        }
    }
    double n = (double)state.iterations();
    state.counters["KiB"] = APP_BYTES / KIB;
    state.counters["reports"] = (double)reports;
    state.counters["host_us_per_KiB"] = n > 0 ? seconds / n / (APP_BYTES / KIB) * 1e6 : 0;
    if (wire_us) {
        double ideal = (double)reports * wire_us / 1e6;
        state.counters["wire_min_s"] = ideal;
        state.counters["ratio"] = n > 0 ? seconds / n / ideal : 0;
    }
}
BENCHMARK(BM_UpgradeApp)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpgradeApp)->Arg(WIRE_US)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // The upgrade draws its progress bar on stdio's `stdout`; the report
    // goes through std::cout, which keeps the stream it was built on.
    // Pointing `stdout` at /dev/null silences only the progress bar.
    FILE *null_out = fopen("/dev/null", "w");
    if (null_out)
        stdout = null_out;
    log_level = LOG_ERROR;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
