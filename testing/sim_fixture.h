// Fixture for tests against the simulated device: a fresh bus, the fake
// clock, the start log threshold, and standard output and error captured.
#ifndef VESK_SIM_FIXTURE_H
#define VESK_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_clock.h"
#include "log.h"
#include "vesk_sim.h"

// An image of `bytes` bytes that no two neighbouring pages share.
inline std::vector<uint8_t> test_image(size_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; i++)
        b[i] = (uint8_t)(i * 7 + i / 256 + 3);
    return b;
}

// A progress callback for upgrades whose progress a test does not follow.
inline void ignore_progress(int32_t, void *)
{
}

class SimTest : public testing::Test {
protected:
    void SetUp() override
    {
        vesk_sim_reset();
        fake_clock::set(1700000000LL * 1000000);
        log_level = 2;
    }
    void TearDown() override
    {
        if (capturing)
            stop();
        log_level = 2;
    }
    void capture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    // Ends the capture; the texts are then in out and err.
    void stop()
    {
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        capturing = false;
    }
    // The request kinds the device received, in order.
    static std::vector<int> requests()
    {
        size_t n = 0;
        const vesk_sim_req *log = vesk_sim_log(&n);
        std::vector<int> kinds;
        for (size_t i = 0; i < n; i++)
            kinds.push_back(log[i].kind);
        return kinds;
    }
    // Positions of the given lines in `text`, which must appear in this order.
    static ::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
    {
        size_t at = 0;
        for (const std::string &line : lines) {
            size_t found = text.find(line, at);
            if (found == std::string::npos)
                return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\" in:\n" << text;
            at = found + line.size();
        }
        return ::testing::AssertionSuccess();
    }
    std::string out, err;
    bool capturing = false;
};

#endif
