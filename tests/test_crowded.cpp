// A crowded desk: several Vesks on one bus, units that say too much or too
// little, and strings meant for a terminal.  The upgrade must act on its
// own unit only, report success only when that unit took the image and
// the "done", and end, whatever the other units do.
#include <string>
#include <vector>

#include "discovery.h"
#include "fake_clock.h"
#include "sim_fixture.h"
#include "upgrade.h"

namespace {

const uint32_t PAGE = 128;
const int A = 0; // unit 0 always exists

std::vector<uint8_t> image_of(size_t pages)
{
    return test_image(pages * PAGE);
}

// Takes every unit off USB, where no port tells them apart.
void off_usb()
{
    for (int u = 0; u < vesk_sim_unit_total(); u++)
        vesk_sim_unit_set_location(u, nullptr);
}

// A unit in its bootloader whose bootloader reports the serial "BL", as
// cheap units' bootloaders do.
int fixed_serial_bootloader()
{
    int b = vesk_sim_unit_add(VESK_SIM_BOOTLOADER, "VSIM-B");
    vesk_sim_unit_set_boot_serial(b, VESK_SIM_SERIAL_OTHER, "BL");
    return b;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

class Crowded : public SimTest {
protected:
    // Opens what usb_init finds first and upgrades it with `image`.
    int upgrade(const std::vector<uint8_t> &image)
    {
        capture();
        usb_dev *dev = usb_init();
        int rc = dev ? firmware_upgrade_image(dev, image.data(), (uint32_t)image.size(), nullptr, ignore_progress) : 99;
        stop();
        EXPECT_EQ(vesk_sim_open_handles(), 0) << "every handle is closed";
        return rc;
    }
    static bool holds(int unit, const std::vector<uint8_t> &image)
    {
        size_t len = 0;
        const uint8_t *flash = vesk_sim_unit_flash(unit, &len);
        return len >= image.size() && std::equal(image.begin(), image.end(), flash);
    }
    // The unit received no request of any kind.
    static ::testing::AssertionResult untouched(int unit)
    {
        size_t n = vesk_sim_unit_count(unit, VESK_REQ_ANY);
        if (n == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "unit " << unit << " received " << n << " requests";
    }
    bool succeeded() const { return out.find("Upgrade Successfull") != std::string::npos; }
};

} // namespace

// The upgrade holds A, opened while it was alone.  B is unit 0, listed
// first on the bus, and A takes longer to come back than the 2 s reboot
// wait: a search that took the first unit it saw would take B.  Whether B
// runs its application (the "done" must not go to it) or is already in
// its bootloader (it must not be flashed), only A may hear from the upgrade.
TEST_F(Crowded, OnlyTheUnitBeingUpgradedHearsFromIt)
{
    struct Row {
        const char *name;
        int b_runs;
        size_t pages;
    } rows[] = {
        { "B runs its application", VESK_SIM_APP, 4 },
        { "B is in its bootloader", VESK_SIM_BOOTLOADER, 7 },
    };
    const int b = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        int a = vesk_sim_unit_add(VESK_SIM_APP, "VSIM-A");
        ASSERT_GT(a, 0);
        vesk_sim_unit_set_reset_delay_us(a, 2500000);
        capture();
        usb_dev *dev = usb_init();
        stop();
        ASSERT_NE(dev, nullptr);
        vesk_sim_attach(row.b_runs);

        auto image = image_of(row.pages);
        capture();
        EXPECT_EQ(firmware_upgrade_image(dev, image.data(), (uint32_t)image.size(), nullptr, ignore_progress), 0);
        stop();
        EXPECT_EQ(vesk_sim_open_handles(), 0) << "every handle is closed";
        EXPECT_TRUE(holds(a, image));
        EXPECT_EQ(vesk_sim_unit_done_count(a), 1);
        EXPECT_TRUE(succeeded());
        EXPECT_TRUE(untouched(b));
        EXPECT_EQ(vesk_sim_unit_present(b, row.b_runs), 1);
    }
}

// How the bootloader names itself decides whether the unit can be told
// apart after its reboot.  A matching serial tells, alone or beside
// another unit; at its USB port, so does a bootloader without a serial.
// One with a serial of its own looks like another board swapped in during
// the reboot, port or not, and is left alone: the upgrade fails with the
// reason, the other unit untouched.
TEST_F(Crowded, IdentityAcrossTheReboot)
{
    struct Row {
        const char *name;
        int boot_serial;
        bool other_unit;
        bool located;
        int result;
        const char *line = "leave only the one to upgrade\n"; // when it fails
    } rows[] = {
        { "same serial, alone", VESK_SIM_SERIAL_SAME, false, false, 0 },
        { "same serial, beside another", VESK_SIM_SERIAL_SAME, true, false, 0 },
        { "no serial, alone", VESK_SIM_SERIAL_NONE, false, false, -1, "there is no USB port to go by" },
        { "other serial, alone", VESK_SIM_SERIAL_OTHER, false, false, -1, "there is no USB port to go by" },
        { "other serial, alone, at its port", VESK_SIM_SERIAL_OTHER, false, true, -1, "was left alone" },
        { "no serial, beside another", VESK_SIM_SERIAL_NONE, true, false, -1 },
        { "no serial, beside another, at its port", VESK_SIM_SERIAL_NONE, true, true, 0 },
        { "other serial, beside another", VESK_SIM_SERIAL_OTHER, true, false, -1 },
        { "other serial, beside another, at its port", VESK_SIM_SERIAL_OTHER, true, true, -1, "was left alone" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_APP);
        ASSERT_EQ(vesk_sim_unit_set_boot_serial(A, row.boot_serial, nullptr), 0);
        int b = row.other_unit ? vesk_sim_unit_add(VESK_SIM_APP, "VSIM-B") : -1;
        if (!row.located)
            off_usb();
        auto image = image_of(4);
        EXPECT_EQ(upgrade(image), row.result) << err;
        if (b > 0) {
            EXPECT_TRUE(untouched(b));
        }
        if (row.result == 0) {
            EXPECT_TRUE(holds(A, image));
            EXPECT_EQ(vesk_sim_unit_done_count(A), 1);
            EXPECT_TRUE(succeeded());
        } else {
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
            EXPECT_NE(err.find("bootloader not detected"), std::string::npos) << err;
            EXPECT_FALSE(succeeded());
            EXPECT_EQ(vesk_sim_unit_count(A, VESK_REQ_FLASH_WRITE), 0u);
        }
    }
}

// A unit that reports no serial among others, with no port to tell them
// apart, cannot be found again after a reboot: refused before it is
// touched, rather than left half-done.
TEST_F(Crowded, UnitWithoutSerialAmongOthersIsNotStarted)
{
    ASSERT_EQ(vesk_sim_unit_set_boot_serial(A, VESK_SIM_SERIAL_NONE, nullptr), 0);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    int b = vesk_sim_unit_add(VESK_SIM_APP, "VSIM-B");
    off_usb();
    EXPECT_EQ(upgrade(image_of(4)), -1);
    EXPECT_NE(err.find("several Vesk devices are attached and this one has no serial number"), std::string::npos)
        << err;
    EXPECT_EQ(vesk_sim_unit_count(A, VESK_REQ_ANY), 0u);
    EXPECT_TRUE(untouched(b));
    EXPECT_FALSE(succeeded());
}

namespace {

// Something that happens while an upgrade waits for a reboot, once the
// fake clock passes `at_us` from the start of the case.
struct Event {
    int64_t at_us = -1;
    void (*act)() = nullptr;
};
Event pending;
int64_t case_start;
int unit_b = -1;

int at_pause(void *)
{
    if (pending.act && fake_clock::now() - case_start >= pending.at_us) {
        void (*act)() = pending.act;
        pending.act = nullptr;
        act();
    }
    return 0;
}

} // namespace

// Two units that look alike.  Each row names the unit that must come out
// of the run untouched, whatever the upgrade makes of the other.
TEST_F(Crowded, UnitsThatLookAlike)
{
    struct Row {
        const char *name;
        void (*setup)(); // after A (unit 0) runs its application alone
        int target;      // the unit opened for the upgrade: 0 A, 1 B
        Event event;
        int result;
        bool written;               // the target holds the image
        int spared;                 // must receive nothing: 0 A, 1 B, -1 none
        const char *line = nullptr; // on standard error, when given
    } rows[] = {
        { "one serial, two ports",
          [] { unit_b = vesk_sim_unit_add(VESK_SIM_APP, "VSIM00000001"); },
          0,
          {},
          0,
          true,
          1 },
        { "one serial, no ports",
          [] {
              unit_b = vesk_sim_unit_add(VESK_SIM_APP, "VSIM00000001");
              off_usb();
          },
          0,
          {},
          -1,
          false,
          1 },
        { "the second of two with one serial, by its path",
          [] { unit_b = vesk_sim_unit_add(VESK_SIM_APP, "VSIM00000001"); },
          1,
          {},
          0,
          true,
          0 },
        { "a fixed bootloader serial, another bootloader plugged in during the wait",
          [] {
              vesk_sim_unit_set_boot_serial(A, VESK_SIM_SERIAL_OTHER, "BL");
              vesk_sim_set_reset_delay_us(2500000);
          },
          0,
          { 1000000, [] { unit_b = fixed_serial_bootloader(); } },
          -1,
          false,
          1,
          "a Vesk with serial number BL came back at USB port 1-1 and was left alone" },
        { "a fixed bootloader serial, no ports, another plugged in during the wait",
          [] {
              vesk_sim_unit_set_boot_serial(A, VESK_SIM_SERIAL_OTHER, "BL");
              vesk_sim_set_reset_delay_us(2500000);
              off_usb();
          },
          0,
          { 1000000,
            [] {
                unit_b = fixed_serial_bootloader();
                off_usb();
            } },
          -1,
          false,
          1 },
        // One unit for the pin at the start, but nothing that vouches for
        // its bootloader without a port.
        { "two serial-less interfaces of one unit",
          [] {
              vesk_sim_unit_set_boot_serial(A, VESK_SIM_SERIAL_NONE, nullptr);
              vesk_sim_unit_fault_open_refuse(A, 1);
              off_usb();
          },
          0,
          {},
          -1,
          false,
          -1,
          "there is no USB port to go by" },
        { "moved to another port during the reboot wait",
          [] {},
          0,
          { 100000, [] { vesk_sim_unit_set_location(A, "2-7"); } },
          -1,
          false,
          -1,
          "a Vesk with the same serial number is now at USB port 2-7, not at port 1-1 where the one being "
          "upgraded hung; it was left alone" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        unit_b = -1;
        vesk_sim_attach(VESK_SIM_APP);
        row.setup();
        vesk_unit units[2];
        ASSERT_EQ(bus_units(units, 2), unit_b < 0 ? 1 : 2);
        case_start = fake_clock::now();
        pending = row.event;
        auto image = image_of(4);
        capture();
        usb_dev *dev = open_unit(&units[row.target]);
        upgrade_session s = {};
        s.wait = at_pause;
        int rc = dev ? upgrade_run(&s, dev, image.data(), (uint32_t)image.size()) : 99;
        stop();
        EXPECT_EQ(rc, row.result) << err;
        EXPECT_EQ(succeeded(), row.result == 0);
        EXPECT_EQ(vesk_sim_open_handles(), 0) << "every handle is closed";
        int target = row.target == 0 ? A : unit_b;
        EXPECT_EQ(holds(target, image), row.written);
        EXPECT_EQ(vesk_sim_unit_done_count(target), row.written ? 1 : 0);
        if (!row.written) {
            EXPECT_EQ(vesk_sim_unit_count(target, VESK_REQ_FLASH_WRITE), 0u);
            EXPECT_NE(err.find("[E] "), std::string::npos) << "the failure says why";
        }
        if (row.spared >= 0) {
            EXPECT_TRUE(untouched(row.spared == 0 ? A : unit_b));
        }
        if (row.line) {
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
        }
    }
}

// Units that misbehave: each run must end, say what went wrong when it
// fails, and never print the device's control characters.
TEST_F(Crowded, HostileUnits)
{
    struct Row {
        const char *name;
        void (*setup)();
        int result;
        const char *line; // on standard error when the run fails
    } rows[] = {
        { "chatty", [] { vesk_sim_unit_set_chatty(A, 1); }, 0, nullptr },
        { "short reports", [] { vesk_sim_unit_set_short_reads(A, 40); }, -1, "short report: 40 bytes\n" },
        { "hostile strings", [] { vesk_sim_unit_set_hostile_strings(A, 1); }, 0, nullptr },
        { "bootloader refuses to open", [] { vesk_sim_unit_refuse_open(A, VESK_SIM_BOOTLOADER); }, -1,
          "bootloader not detected\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        fake_clock::set(1700000000LL * 1000000);
        log_level = 5; // the debug lines carry the device's strings too
        vesk_sim_attach(VESK_SIM_APP);
        row.setup();
        auto image = image_of(4);
        int rc = upgrade(image);
        log_level = 2;
        EXPECT_EQ(rc, row.result);
        if (row.result == 0) {
            EXPECT_TRUE(holds(A, image));
            EXPECT_TRUE(succeeded());
        } else {
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
            EXPECT_FALSE(succeeded());
        }
        std::string all = out + err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos);
        EXPECT_EQ(all.find('\x07'), std::string::npos);
        // Our own bar ends its lines with "%\r"; no other carriage return.
        EXPECT_EQ(occurrences(all, "\r"), occurrences(all, "%\r"));
        // A search spins for seconds; the refusal is not repeated each time.
        EXPECT_LE(occurrences(out, "could not open device:\n"), 4u);
        EXPECT_LT(fake_clock::now() - 1700000000LL * 1000000, 60LL * 1000000) << "the run ended in bounded time";
    }
}

// The waits sleep between their looks instead of spinning.
TEST_F(Crowded, WaitsSleepBetweenLooks)
{
    vesk_sim_attach(VESK_SIM_APP);
    vesk_sim_set_reset_delay_us(3000000); // back after the 2 s wait
    auto image = image_of(4);
    EXPECT_EQ(upgrade(image), 0);
    // Two 2 s reboot waits in pauses of 50 ms, and two searches of about
    // 1 s in pauses of 10 ms.
    EXPECT_GT(fake_clock::sleeps(), 250u);
    EXPECT_LT(fake_clock::reads(), 20000u) << "looks at the clock without end";
}

namespace {

// A swap at the port while the upgrade waits for a reboot: once the phase
// before that wait is reached, at its first pause, A is pulled out and B
// (or A itself again) plugged in.
struct Swap {
    upgrade_phase at;     // the phase whose reboot wait the swap falls in
    int b_runs;           // B's personality; VESK_SIM_NONE: A is plugged back in
    bool located;         // the units hang on USB ports
    bool reached = false; // the phase was entered
    bool done = false;    // the swap happened
    int b = -1;           // B's unit number, once plugged in
};

void swap_now(Swap *s)
{
    vesk_sim_unit_unplug_after_us(0, 0);
    if (s->b_runs == VESK_SIM_NONE) {
        vesk_sim_unit_plug_in_after_us(0, 100000);
    } else {
        s->b = vesk_sim_unit_add(s->b_runs, "VSIM-B");
        vesk_sim_unit_set_location(s->b, s->located ? "1-1" : nullptr);
    }
    s->done = true;
}

} // namespace

// Boards swapped in the port during a reboot: only the unit being upgraded
// is written, reset or told that the upgrade is done, with or without
// ports; the same unit plugged back in is still taken.
TEST_F(Crowded, SwapsDuringTheReboots)
{
    const int NONE = -1, A_ = 0;
    struct Row {
        const char *name;
        int a_starts;     // A's personality at the start
        upgrade_phase at; // the reboot the swap falls in
        int b_runs;       // B's personality, or VESK_SIM_NONE for A again
        bool located;
        int result;
        int written;         // the unit that holds the image: A_ or NONE (B never does)
        int told_done;       // the unit told that the upgrade is done
        upgrade_cause cause; // how the upgrade ended
    } rows[] = {
        { "waiting for the bootloader, another application comes, ports", VESK_SIM_APP, PHASE_BOOTLOADER, VESK_SIM_APP,
          true, -1, NONE, NONE, CAUSE_NOT_FOUND },
        { "waiting for the bootloader, another application comes, no ports", VESK_SIM_APP, PHASE_BOOTLOADER,
          VESK_SIM_APP, false, -1, NONE, NONE, CAUSE_NOT_FOUND },
        { "waiting for the bootloader, another bootloader comes, ports", VESK_SIM_APP, PHASE_BOOTLOADER,
          VESK_SIM_BOOTLOADER, true, -1, NONE, NONE, CAUSE_OTHER_UNIT },
        { "waiting for the bootloader, another bootloader comes, no ports", VESK_SIM_APP, PHASE_BOOTLOADER,
          VESK_SIM_BOOTLOADER, false, -1, NONE, NONE, CAUSE_NOT_FOUND },
        { "waiting for the application, another application comes, ports", VESK_SIM_BOOTLOADER, PHASE_RESTART,
          VESK_SIM_APP, true, -1, A_, NONE, CAUSE_OTHER_UNIT },
        { "waiting for the application, another application comes, no ports", VESK_SIM_BOOTLOADER, PHASE_RESTART,
          VESK_SIM_APP, false, -1, A_, NONE, CAUSE_NOT_FOUND },
        { "waiting for the application, the same unit plugged back in, ports", VESK_SIM_BOOTLOADER, PHASE_RESTART,
          VESK_SIM_NONE, true, 0, A_, A_, CAUSE_NONE },
        { "waiting for the application, the same unit plugged back in, no ports", VESK_SIM_BOOTLOADER, PHASE_RESTART,
          VESK_SIM_NONE, false, 0, A_, A_, CAUSE_NONE },
        { "waiting for the bootloader, the same unit plugged back in, ports", VESK_SIM_APP, PHASE_BOOTLOADER,
          VESK_SIM_NONE, true, -1, NONE, NONE, CAUSE_NOT_FOUND },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(row.a_starts);
        vesk_sim_set_reset_delay_us(2500000); // A would come back after the swap
        if (!row.located)
            off_usb();
        Swap swap;
        swap.at = row.at;
        swap.b_runs = row.b_runs;
        swap.located = row.located;
        upgrade_session s = {};
        s.phase = [](upgrade_phase p, void *c) {
            auto *sw = static_cast<Swap *>(c);
            sw->reached = sw->reached || p == sw->at;
        };
        s.phase_context = &swap;
        s.wait = [](void *c) {
            auto *sw = static_cast<Swap *>(c);
            if (sw->reached && !sw->done)
                swap_now(sw);
            return 0;
        };
        s.wait_context = &swap;
        auto image = image_of(4);
        capture();
        usb_dev *dev = usb_init();
        int rc = dev ? upgrade_run(&s, dev, image.data(), (uint32_t)image.size()) : 99;
        stop();
        EXPECT_TRUE(swap.done);
        EXPECT_EQ(rc, row.result) << err;
        EXPECT_EQ(upgrade_cause_name(s.outcome.cause), std::string(upgrade_cause_name(row.cause))) << err;
        EXPECT_EQ(vesk_sim_open_handles(), 0);
        EXPECT_EQ(holds(A, image), row.written == A_);
        EXPECT_EQ(vesk_sim_unit_done_count(A), row.told_done == A_ ? 1 : 0);
        if (swap.b >= 0) {
            EXPECT_TRUE(untouched(swap.b)) << "B is never written, reset or told done";
        }
        if (row.cause == CAUSE_OTHER_UNIT) {
            EXPECT_NE(err.find("a Vesk with serial number VSIM-B came back at USB port 1-1 and was left alone, as "
                               "it may be another unit\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(s.outcome.state, row.at == PHASE_RESTART ? STATE_RESTARTED : STATE_MAYBE_REBOOTED);
        }
    }
}
