// The window's controller on the simulated bus, with no widget tree: what
// it holds, how it leaves a silent unit alone, what its census tells, and
// which presses it refuses while an upgrade runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "log.h"
#include "program_lock.h"
#include "temp_dir.h"
#include "vesk_sim.h"
#include "window_controller.h"

namespace {

// What the view was told, one word per call.
struct Recorder : ControllerListener {
    std::vector<std::string> said;
    std::string title;
    std::function<void(int)> onProgress;
    void unitsChanged() override { said.push_back("units"); }
    void unitChanged(int) override { said.push_back("unit"); }
    void connected() override
    {
        said.push_back("connected");
        controller->identify();
    }
    void identified(int32_t mode, const char *version, int length) override
    {
        title = mode == MODE_BOOTLOADER ? "Bootloader" : "Vesk One v" + std::string(version, (size_t)length);
        said.push_back("identified");
    }
    void disconnected(Disconnect why, const upgrade_outcome *) override
    {
        static const char *const names[] = {
            "nothing", "cannot open", "other program", "silent", "refused", "dropped"
        };
        said.push_back(names[(int)why]);
    }
    void busy(bool upgrading) override { said.push_back(upgrading ? "busy" : "idle"); }
    void phase(upgrade_phase) override { }
    void progress(int percent) override
    {
        if (onProgress)
            onProgress(percent);
    }
    void finished(int result, const upgrade_outcome &) override { said.push_back(result < 0 ? "failed" : "success"); }
    void idle() override { }
    bool heard(const std::string &word) const
    {
        for (const std::string &s : said)
            if (s == word)
                return true;
        return false;
    }
    WindowController *controller = nullptr;
};

class Controller : public testing::Test {
protected:
    void SetUp() override
    {
        vesk_sim_reset();
        vesk_sim_set_geometry(512, 65536, 64, 49152);
        fake_clock::set(1700000000LL * 1000000);
        log_level = 0;
        dir = make_temp_dir("vesk-controller-").string();
        ASSERT_FALSE(dir.empty());
        // Its flashes are recorded here, not in the user's history.
        setenv("XDG_STATE_HOME", dir.c_str(), 1);
        renew();
    }
    void TearDown() override
    {
        controller.reset();
        log_level = 2;
        std::filesystem::remove_all(dir);
    }
    void renew()
    {
        controller.reset();
        controller.reset(new WindowController(&view));
        view.controller = controller.get();
        view.said.clear();
    }
    std::string image(size_t bytes)
    {
        std::string path = dir + "/fw.bin";
        FILE *f = fopen(path.c_str(), "wb");
        for (size_t i = 0; i < bytes; i++)
            fputc((int)(i * 13 + 5) & 0xFF, f);
        fclose(f);
        return path;
    }
    // The unit the controller holds open, by its index on the simulated bus.
    int openUnit() const
    {
        const vesk_unit *open = controller->open();
        return open ? (int)(open->location[2] - '1') : -1;
    }

    std::string dir;
    Recorder view;
    std::unique_ptr<WindowController> controller;
};

// A held unit that goes silent costs one short receive at a time, and is
// left alone for 2, 4, 8 s ... while it stays silent; an answer resets that.
TEST_F(Controller, SilentUnitIsLeftAloneLongerEachTime)
{
    vesk_sim_attach(VESK_SIM_APP);
    controller->poll();
    ASSERT_EQ(view.title, "Vesk One v1.2.3");
    fake_clock::set(fake_clock::now(), 0);
    const int64_t tick = 300000;
    // Polls at the timer's pace until the unit gets a request: how long it
    // was left alone.
    auto alone = [&] {
        size_t before = vesk_sim_count(VESK_REQ_ANY);
        int64_t start = fake_clock::now();
        for (int i = 0; i < 1000; i++) {
            fake_clock::advance(tick);
            int64_t at = fake_clock::now();
            controller->poll();
            if (vesk_sim_count(VESK_REQ_ANY) != before)
                return at - start;
        }
        return int64_t(-1);
    };
    vesk_sim_fault_silent(VESK_REQ_ANY, 1);
    int64_t before = fake_clock::now();
    controller->poll();
    EXPECT_LE(fake_clock::now() - before, 1000000) << "a silent keep-alive stalls the window at most a second";
    EXPECT_EQ(view.said.back(), "silent");
    EXPECT_EQ(controller->open(), nullptr);
    int lock = program_lock_take();
    EXPECT_GE(lock, 0) << "the lock goes with the unit";
    program_lock_release(lock);
    for (int64_t seconds : { 2, 4, 8, 16, 32, 60, 60 }) {
        SCOPED_TRACE(seconds);
        vesk_sim_fault_silent(VESK_REQ_ANY, 1);
        int64_t took = alone();
        EXPECT_GE(took, seconds * 1000000);
        EXPECT_LT(took, seconds * 1000000 + tick);
    }
    EXPECT_GE(alone(), 60 * 1000000);
    EXPECT_NE(controller->open(), nullptr) << "it answered";
    vesk_sim_fault_silent(VESK_REQ_ANY, 1);
    controller->poll();
    int64_t took = alone();
    EXPECT_GE(took, 2 * 1000000) << "an answer started the back-off afresh";
    EXPECT_LT(took, 2 * 1000000 + tick);
}

// The census follows the bus; with several units the first is held, and a
// unit plugged in later is never taken in its place.
TEST_F(Controller, CensusHoldsTheFirstOfSeveralAndNeverSwapsIt)
{
    vesk_sim_attach(VESK_SIM_APP);
    controller->poll();
    EXPECT_EQ(controller->units().size(), 1u);
    EXPECT_FALSE(controller->choiceShown());
    EXPECT_FALSE(controller->holds()) << "one unit: the one there is";

    int second = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    view.said.clear();
    controller->poll();
    EXPECT_TRUE(view.heard("units"));
    ASSERT_EQ(controller->units().size(), 2u);
    EXPECT_TRUE(controller->choiceShown());
    EXPECT_EQ(controller->heldRow(), 0);
    EXPECT_EQ(openUnit(), 0);

    vesk_sim_detach();
    controller->poll(); // the keep-alive fails
    controller->poll();
    EXPECT_EQ(controller->open(), nullptr) << "the other unit is not taken";
    EXPECT_EQ(controller->heldRow(), -1);
    EXPECT_TRUE(controller->choiceShown()) << "the held one is gone";
    EXPECT_EQ(vesk_sim_unit_count(second, VESK_REQ_MEM), 0u);

    EXPECT_EQ(controller->choose(0), Press::Done);
    EXPECT_EQ(openUnit(), 1) << "chosen by the user";
}

// Who the held unit is after it left its port: a pairing seen in this run,
// or the one unit that came back there alone showing no serial; never a
// board whose serial is not the one the held unit showed.
TEST_F(Controller, HeldUnitIsProvenByWhatItShows)
{
    struct Row {
        const char *name;
        int comes; // what arrives at the held unit's port
        const char *serial;
        int boot_serial; // what its bootloader reports
        bool held;
    } rows[] = {
        { "the same board, back in its application", VESK_SIM_APP, "VSIM00000001", VESK_SIM_SERIAL_SAME, true },
        { "the same board, in its bootloader", VESK_SIM_BOOTLOADER, "VSIM00000001", VESK_SIM_SERIAL_SAME, true },
        { "another board in the application", VESK_SIM_APP, "OTHER0000001", VESK_SIM_SERIAL_SAME, false },
        { "a board alone in its bootloader, other serial", VESK_SIM_BOOTLOADER, "OTHER0000001", VESK_SIM_SERIAL_SAME,
          false },
        { "a board alone in its bootloader, no serial", VESK_SIM_BOOTLOADER, "VSIM00000001", VESK_SIM_SERIAL_NONE,
          true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        renew();
        vesk_sim_attach(VESK_SIM_APP);
        int elsewhere = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
        controller->poll();
        ASSERT_EQ(controller->heldRow(), 0);
        vesk_sim_detach();
        controller->poll();
        controller->poll();
        ASSERT_EQ(controller->heldRow(), -1);
        ASSERT_EQ(vesk_sim_unit_set_serial(0, row.serial), 0);
        ASSERT_EQ(vesk_sim_unit_set_boot_serial(0, row.boot_serial, nullptr), 0);
        vesk_sim_unit_attach(0, row.comes);
        controller->poll();
        EXPECT_EQ(controller->heldRow() >= 0, row.held);
        EXPECT_EQ(openUnit(), row.held ? 0 : -1);
        EXPECT_EQ(vesk_sim_unit_count(elsewhere, VESK_REQ_MEM), 0u);
    }
}

// While an upgrade runs, a second upgrade, a file and a unit are refused by
// the controller; the one upgrade ends as it would have.
TEST_F(Controller, PressesDuringAnUpgradeAreRefused)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    controller->poll();
    std::string path = image(10 * 128);
    ASSERT_EQ(controller->chooseFile(path), Press::Done);
    std::vector<Press> presses;
    view.onProgress = [&](int) {
        if (!presses.empty())
            return;
        presses = { controller->upgrade(), controller->chooseFile(path), controller->mayChooseFile(),
                    controller->choose(1) };
        controller->poll();
    };
    EXPECT_EQ(controller->upgrade(), Press::Done);
    EXPECT_EQ(presses, (std::vector<Press> { Press::Busy, Press::Busy, Press::Busy, Press::Busy }));
    EXPECT_EQ(vesk_sim_unit_done_count(0), 1);
    EXPECT_EQ(vesk_sim_count(VESK_REQ_MEM), 1u) << "one upgrade, and no poll during it";
    EXPECT_EQ(controller->file(), path);
    EXPECT_EQ(controller->heldRow(), 0);
    EXPECT_FALSE(controller->upgrading());
}

// A file that cannot be an image is refused at once, without being read
// through: larger than any image, a pipe with no writer, a folder, empty.
TEST_F(Controller, FilesThatCannotBeImagesAreRefusedAtOnce)
{
    std::string huge = dir + "/huge.bin";
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)(IMAGE_FILE_MAX + 1)), 0);
    close(fd);
    std::string fifo = dir + "/pipe.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string empty = dir + "/empty.bin";
    fclose(fopen(empty.c_str(), "wb"));
    struct Row {
        std::string path;
        Press press;
    } rows[] = { { huge, Press::TooLarge },
                 { fifo, Press::CannotRead },
                 { dir, Press::CannotRead },
                 { empty, Press::Empty },
                 { dir + "/missing.bin", Press::CannotRead } };
    vesk_sim_attach(VESK_SIM_APP);
    controller->poll();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(controller->chooseFile(row.path), row.press);
        EXPECT_EQ(controller->fileRefused(), row.press == Press::TooLarge);
        size_t before = vesk_sim_count(VESK_REQ_ANY);
        EXPECT_EQ(controller->upgrade(), row.press);
        EXPECT_EQ(vesk_sim_count(VESK_REQ_ANY), before) << "nothing sent";
        EXPECT_NE(controller->open(), nullptr);
    }
}

} // namespace
