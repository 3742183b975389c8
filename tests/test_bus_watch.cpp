// The bus watch over the simulated bus: units plugged in and pulled out, by
// the test or on their schedule, are heard at once and wake the descriptor;
// a quiet bus stays quiet until the safety re-scan finds sysfs's listing
// changed; and a system that gives no events gets a watch that is changed
// at every look.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <thread>

#include "bus_watch.h"
#include "bus_watch_p.h"
#include "sim_fixture.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace {

const int64_t kMsec = 1000;

// A watch opened on the fixture's fresh bus, past its first look.
class Watch : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        watch = bus_watch_open();
        ASSERT_NE(watch, nullptr);
        EXPECT_EQ(bus_watch_changed(watch), 1) << "the first look finds a bus not looked at yet";
    }
    void TearDown() override
    {
        bus_watch_close(watch);
        SimTest::TearDown();
    }
    bus_watch *watch = nullptr;
};

#ifndef _WIN32

// 1 when the watch's descriptor is readable now.
int readable(const bus_watch *w)
{
    struct pollfd p = { bus_watch_fd(w), POLLIN, 0 };
    return poll(&p, 1, 0) > 0 ? 1 : 0;
}

TEST_F(Watch, HearsUnitsComeAndGo)
{
    EXPECT_STRNE(bus_watch_source(watch), "none");
    ASSERT_GE(bus_watch_fd(watch), 0);
    int other = vesk_sim_unit_add(VESK_SIM_NONE, "SER-B");
    struct Row {
        const char *name;
        void (*act)(int unit);
    } rows[] = {
        { "application plugged in", [](int u) { vesk_sim_unit_attach(u, VESK_SIM_APP); } },
        { "unit 0 plugged in", [](int) { vesk_sim_attach(VESK_SIM_BOOTLOADER); } },
        { "pulled out", [](int u) { vesk_sim_unit_unplug_after_us(u, 0); } },
        { "power back", [](int u) { vesk_sim_unit_plug_in(u); } },
        { "detached", [](int) { vesk_sim_detach(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bus_watch_changed(watch), 0) << "before";
        row.act(other);
        EXPECT_EQ(readable(watch), 1);
        EXPECT_EQ(bus_watch_changed(watch), 1);
        EXPECT_EQ(readable(watch), 0) << "a look takes every event";
        EXPECT_EQ(bus_watch_changed(watch), 0) << "heard once";
    }
}

TEST_F(Watch, HearsChangesThatFallDue)
{
    struct Row {
        const char *name;
        void (*plan)(void);
        int heard_at_once; // the plan itself changed what the bus lists
        int64_t due_us;
    } rows[] = {
        { "plugged in later", [] { vesk_sim_unit_plug_in_after_us(0, 300 * kMsec); }, 0, 300 * kMsec },
        { "pulled out later", [] { vesk_sim_unit_unplug_after_us(0, 200 * kMsec); }, 0, 200 * kMsec },
        { "attached later", [] { vesk_sim_attach_after_us(VESK_SIM_BOOTLOADER, 50 * kMsec); }, 0, 50 * kMsec },
        { "back after a power cut",
          [] {
              vesk_sim_unit_plug_back_after_us(0, 400 * kMsec);
              vesk_sim_unit_power_cut_at(0, 0);
          },
          1, 400 * kMsec },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.plan();
        EXPECT_EQ(bus_watch_changed(watch), row.heard_at_once);
        EXPECT_EQ(bus_watch_changed(watch), 0) << "nothing fell due";
        fake_clock::advance(row.due_us);
        EXPECT_EQ(bus_watch_changed(watch), 1);
        EXPECT_EQ(bus_watch_changed(watch), 0);
    }
    EXPECT_EQ(vesk_sim_present(VESK_SIM_APP), 1) << "the plans were carried out";
}

TEST_F(Watch, WakesAWaiterWhenAUnitIsPluggedIn)
{
    std::thread plug([] { vesk_sim_attach(VESK_SIM_APP); });
    // Bounded far beyond need: the plug wakes it, whether it comes before the wait or during it.
    EXPECT_EQ(bus_watch_wait(watch, 60000), 1);
    plug.join();
    EXPECT_EQ(bus_watch_wait(watch, 0), 0) << "a quiet bus after the change was taken";
}

// What every program falls back on when the system gives no plug events.
TEST_F(SimTest, WatchWithoutEventsIsChangedAtEveryLook)
{
    vesk_sim_watch_refuse(1);
    bus_watch *w = bus_watch_open();
    vesk_sim_watch_refuse(0);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(bus_watch_source(w), "none");
    EXPECT_EQ(bus_watch_fd(w), -1);
    for (int look = 0; look < 3; look++)
        EXPECT_EQ(bus_watch_changed(w), 1) << "look " << look;
    uint64_t sleeps = fake_clock::sleeps();
    int64_t before = fake_clock::now();
    EXPECT_EQ(bus_watch_wait(w, 100), 1);
    EXPECT_EQ(fake_clock::sleeps(), sleeps + 1) << "a wait without events sleeps its time, as a poll would";
    EXPECT_GE(fake_clock::now() - before, 100 * kMsec);
    bus_watch_close(w);
}

#else

// Windows: the system's notifications where it has them; wine 8.0 has none.
TEST_F(SimTest, WatchWithoutEventsIsChangedAtEveryLook)
{
    bus_watch *w = bus_watch_open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bus_watch_fd(w), -1);
    if (strcmp(bus_watch_source(w), "none") != 0) {
        bus_watch_close(w);
        GTEST_SKIP() << "this system gives notifications: " << bus_watch_source(w);
    }
    for (int look = 0; look < 3; look++)
        EXPECT_EQ(bus_watch_changed(w), 1) << "look " << look;
    uint64_t sleeps = fake_clock::sleeps();
    EXPECT_EQ(bus_watch_wait(w, 100), 1);
    EXPECT_EQ(fake_clock::sleeps(), sleeps + 1);
    bus_watch_close(w);
}

#endif

#ifndef _WIN32

namespace fs = std::filesystem;

// The safety re-scan reads sysfs's folders of hidraw nodes and USB devices
// (here a folder of the test's own) and says "changed" only when they differ
// from the last change: a device added, pulled out, or another in an old
// one's name (a new inode), or a folder gone.  Between re-scans a quiet bus
// stays quiet whatever the folders do, and a long wait ends at the re-scan.
TEST_F(Watch, SafetyRescanLooksOnlyWhenTheListingChanged)
{
    if (strcmp(bus_watch_source(watch), "none") == 0)
        GTEST_SKIP() << "no events here: every look is a change";
    fs::path sysfs = make_temp_dir("vesk-sysfs-");
    ASSERT_FALSE(sysfs.empty());
    fs::path hidraw = sysfs / "class/hidraw", usb = sysfs / "bus/usb/devices";
    fs::create_directories(hidraw);
    fs::create_directories(usb);
    auto touch = [](const fs::path &p) { fclose(fopen(p.c_str(), "w")); };
    touch(hidraw / "hidraw0");
    touch(usb / "1-1");
    watch_source_sysfs_root(sysfs.c_str());
    bus_watch *w = bus_watch_open();
    fake_clock::set(fake_clock::now(), 0);
    EXPECT_EQ(bus_watch_changed(w), 1) << "the first look";

    struct Row {
        const char *name;
        void (*act)(const fs::path &hidraw, const fs::path &usb);
        int changed;
    } rows[] = {
        { "nothing", [](const fs::path &, const fs::path &) {}, 0 },
        { "a hidraw node added",
          [](const fs::path &h, const fs::path &) { fclose(fopen((h / "hidraw1").c_str(), "w")); }, 1 },
        { "a USB device pulled out", [](const fs::path &, const fs::path &u) { fs::remove(u / "1-1"); }, 1 },
        { "another board in the same name",
          [](const fs::path &h, const fs::path &) {
              fclose(fopen((h / "hidraw0.new").c_str(), "w"));
              fs::rename(h / "hidraw0.new", h / "hidraw0");
          },
          1 },
        { "the hidraw folder gone", [](const fs::path &h, const fs::path &) { fs::remove_all(h); }, 1 },
        { "nothing again", [](const fs::path &, const fs::path &) {}, 0 },
    };
    for (const Row &row : rows) {
        row.act(hidraw, usb);
        fake_clock::advance(BUS_WATCH_RESCAN_US / 2);
        EXPECT_EQ(bus_watch_changed(w), 0) << row.name << ": before the re-scan";
        fake_clock::advance(BUS_WATCH_RESCAN_US / 2);
        EXPECT_EQ(bus_watch_wait(w, 60000), row.changed) << row.name << ": a long wait ends at the re-scan";
    }
    bus_watch_close(w);
    watch_source_sysfs_root(nullptr);
    std::error_code ignored;
    fs::remove_all(sysfs, ignored);
}

#endif

} // namespace
