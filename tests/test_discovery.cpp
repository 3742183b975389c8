/*
 * Runs device discovery against a simulated Vesk device and checks both the handle it yields and
 * the text it prints. A test first sets what is attached or which fault to raise, then wraps the
 * call between capture() and stop(), and only afterwards reads out and err. Handles that come back
 * are released through their own close pointer. The waiting tests measure time on fake_clock in
 * microseconds, so a wait of several seconds is judged by how far that clock moved.
 */
#include <cstring>

#include "discovery.h"
#include "hid_cmd.h"
#include "hid_packet.h"
#include "port.h"
#include "sim_fixture.h"

namespace {

class Discovery : public SimTest { };

} // namespace

TEST_F(Discovery, NothingAttached)
{
    log_level = 5;
    capture();
    EXPECT_EQ(usb_init(), nullptr);
    stop();
    EXPECT_EQ(out, "no device found\n");
    // The fragments leave out what stands between the parentheses after each function name. Their
    // order proves the search: product 7, the bootloader, is tried and reported missing before
    // product 8, the application.
    EXPECT_TRUE(in_order(err,
                         { "[D] hid_dev_open(", "): Device 20A0:7 not found\n", "[V] dev_open(", "): no device found\n",
                           "[I] bootloader not found\n", "[D] hid_dev_open(", "): Device 20A0:8 not found\n",
                           "[V] dev_open(", "): no device found\n", "[I] main device not found\n" }));
}

TEST_F(Discovery, FindsEitherPersonalityBootloaderFirst)
{
    struct Row {
        const char *name;
        int attached;
        int mode;
        // Kept as text because it serves twice: it is parsed as hexadecimal for the id check and
        // searched for as printed, leading zeros included.
        const char *pid;
        const char *found;
    } rows[] = {
        { "application", VESK_SIM_APP, MODE_APP, "0008", "Vesk found\n" },
        { "bootloader", VESK_SIM_BOOTLOADER, MODE_BOOTLOADER, "0007", "Vesk Found [DFU Mode]\n" },
        { "both", VESK_SIM_BOTH, MODE_BOOTLOADER, "0007", "Vesk Found [DFU Mode]\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one simulator, so a device attached by the previous row has to go before the
        // next one is attached.
        vesk_sim_reset();
        vesk_sim_attach(row.attached);
        capture();
        usb_dev *dev = usb_init();
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->mode, row.mode);
        EXPECT_EQ(dev->id->vid, VESK_VID);
        EXPECT_EQ(dev->id->pid, (uint16_t)strtol(row.pid, nullptr, 16));
        EXPECT_EQ(dev->id->extra, -1);
        EXPECT_EQ(dev->reserved1, nullptr);
        EXPECT_EQ(dev->close, hid_dev_close);
        dev->close(dev);
        stop();
        EXPECT_TRUE(in_order(out,
                             { "Device Used\n  type: 20a0 " + std::string(row.pid) + "\n  path: ",
                               "\n  serial_number: ", "  Manufacturer: ", "\n  Product:      ", "\n  Release:      ",
                               "\n  Interface:    ", "\n  Usage Page:   ", "\n  Usage:        ", row.found }));
        EXPECT_EQ(out.find("could not open device"), std::string::npos);
        EXPECT_EQ(err, "");
    }
}

TEST_F(Discovery, InterfaceThatRefusesIsPassedOver)
{
    vesk_sim_attach(VESK_SIM_APP);
    // One refused open is enough to show the fallback: interface 0 is reported as not opened, and
    // interface 1 then becomes the device used.
    vesk_sim_fault_open_refuse(1);
    capture();
    usb_dev *dev = usb_init();
    ASSERT_NE(dev, nullptr);
    dev->close(dev);
    stop();
    EXPECT_TRUE(in_order(out,
                         { "could not open device:\n  Manufacturer: ", "  Interface:    0\n", "Device Used\n",
                           "  Interface:    1\n", "Vesk found\n" }));
}

TEST_F(Discovery, OpenedHandleAnswersAndDebugLinesNameTheStrings)
{
    vesk_sim_attach(VESK_SIM_APP);
    log_level = 4;
    capture();
    usb_dev *dev = open_app_device();
    stop();
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(in_order(err,
                         { "): Manufacturer String: ", "): Product String: ", "): Serial Number String: ",
                           "[D] hid_dev_open(" }));
    EXPECT_EQ(dev->send, hid_send_packet);
    EXPECT_EQ(dev->recv, hid_recv_packet);
    EXPECT_EQ(dev->flush, hid_dev_flush);
    EXPECT_EQ(dev->cmd, hid_send_cmd);
    dev->close(dev);
}

TEST_F(Discovery, WaitFindsADeviceThatComesBackAfterItsReboot)
{
    // The device turns up 1.5 s into a wait of at most 5 s, so the first look finds nothing and
    // the wait has to look again.
    vesk_sim_attach_after_us(VESK_SIM_BOOTLOADER, 1500000);
    capture();
    int64_t start = fake_clock::now();
    usb_dev *dev = wait_for_device(MODE_BOOTLOADER, 5);
    stop();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->mode, MODE_BOOTLOADER);
    EXPECT_GE(fake_clock::now() - start, 1500000);
    EXPECT_EQ(out.find("no device found"), std::string::npos) << "the wait prints nothing of its own";
    dev->close(dev);

    vesk_sim_reset();
    vesk_sim_attach(VESK_SIM_APP);
    dev = wait_for_device(MODE_APP, 10);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->mode, MODE_APP);
    dev->close(dev);
}

TEST_F(Discovery, WaitGivesUpWhenTheTimeRunsOut)
{
    // A device is present but in the wrong mode, so the wait must compare modes and not settle for
    // whatever is attached.
    vesk_sim_attach(VESK_SIM_APP);
    int64_t start = fake_clock::now();
    EXPECT_EQ(wait_for_device(MODE_BOOTLOADER, 5), nullptr);
    EXPECT_GE(fake_clock::now() - start, 5000000);
    // The limit of 5 s may be overrun by less than one second.
    EXPECT_LT(fake_clock::now() - start, 6000000);

    // At this level a failed open writes lines to stderr, which is what makes an empty err proof
    // that nothing was tried.
    log_level = 5;
    capture();
    EXPECT_EQ(wait_for_device(MODE_APP, 0), nullptr);
    stop();
    EXPECT_EQ(err, "") << "no attempt with 0 s";
}

TEST_F(Discovery, TimeElapsed)
{
    fake_clock::set(fake_clock::now(), 0);
    struct timeval start;
    port_clock(&start);
    EXPECT_EQ(time_elapsed(&start, 1000000), 0);
    fake_clock::advance(999999);
    EXPECT_EQ(time_elapsed(&start, 1000000), 0);
    // The limit is inclusive: 999999 us is still too early, and one more makes exactly 1000000.
    fake_clock::advance(1);
    EXPECT_EQ(time_elapsed(&start, 1000000), 1);
    // A start later than now (the clock was set back) counts as elapsed.
    struct timeval future = start;
    future.tv_sec += 10;
    EXPECT_EQ(time_elapsed(&future, 2000000), 1);
}

TEST_F(Discovery, ClosingAHandleWithoutDeviceFreesNothing)
{
    usb_dev dev;
    // The zeroed handle stands for one with no open device; closing it still returns 0 and only
    // logs.
    std::memset(&dev, 0, sizeof dev);
    log_level = 4;
    capture();
    EXPECT_EQ(hid_dev_close(&dev), 0);
    stop();
    EXPECT_NE(err.find("[D] hid_dev_close("), std::string::npos);
    EXPECT_NE(err.find("): device already closed\n"), std::string::npos);
}

TEST_F(Discovery, NullHandleIsRefused)
{
    dev_id id = { VESK_VID, VESK_PID_APP, -1 };
    capture();
    EXPECT_EQ(hid_dev_open(nullptr, &id), -1);
    stop();
    EXPECT_NE(err.find("): invalid device handle\n"), std::string::npos) << err;
}
