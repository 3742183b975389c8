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
// apart after its reboot.  Alone on the bus it always can; beside another
// unit only a matching serial will do, and otherwise the upgrade fails
// with the reason, the other unit untouched.
TEST_F(Crowded, IdentityAcrossTheReboot)
{
    struct Row {
        const char *name;
        int boot_serial;
        bool other_unit;
        int result;
        const char *line; // expected on standard error, or nullptr
    } rows[] = {
        { "same serial, alone", VESK_SIM_SERIAL_SAME, false, 0, nullptr },
        { "same serial, beside another", VESK_SIM_SERIAL_SAME, true, 0, nullptr },
        { "no serial, alone", VESK_SIM_SERIAL_NONE, false, 0, nullptr },
        { "other serial, alone", VESK_SIM_SERIAL_OTHER, false, 0, nullptr },
        { "no serial, beside another", VESK_SIM_SERIAL_NONE, true, -1, "leave only the one to upgrade\n" },
        { "other serial, beside another", VESK_SIM_SERIAL_OTHER, true, -1, "leave only the one to upgrade\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_APP);
        ASSERT_EQ(vesk_sim_unit_set_boot_serial(A, row.boot_serial, nullptr), 0);
        int b = row.other_unit ? vesk_sim_unit_add(VESK_SIM_APP, "VSIM-B") : -1;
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

// A unit that reports no serial among others cannot be found again after
// a reboot: refused before it is touched, rather than left half-done.
TEST_F(Crowded, UnitWithoutSerialAmongOthersIsNotStarted)
{
    ASSERT_EQ(vesk_sim_unit_set_boot_serial(A, VESK_SIM_SERIAL_NONE, nullptr), 0);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    int b = vesk_sim_unit_add(VESK_SIM_APP, "VSIM-B");
    EXPECT_EQ(upgrade(image_of(4)), -1);
    EXPECT_NE(err.find("several Vesk devices are attached and this one has no serial number"), std::string::npos)
        << err;
    EXPECT_EQ(vesk_sim_unit_count(A, VESK_REQ_ANY), 0u);
    EXPECT_TRUE(untouched(b));
    EXPECT_FALSE(succeeded());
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
    // Two 2 s reboot waits and two searches of about 1 s, in pauses of 10 ms.
    EXPECT_GT(fake_clock::sleeps(), 400u);
    EXPECT_LT(fake_clock::reads(), 20000u) << "looks at the clock without end";
}
