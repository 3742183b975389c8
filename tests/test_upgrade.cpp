/*
 * Runs whole firmware upgrades against a simulated device and checks what the device received,
 * what was printed, which percentages were reported and which outcome was recorded. Nearly
 * everything goes through one fixture, which gives the simulator a known flash geometry, writes
 * the image to a file in a folder of its own, attaches the device and runs the upgrade with its
 * output captured. The simulator keeps its request log and armed faults until it is reset, so a
 * test that loops over rows resets it first and then sets its geometry or fault again. Waits are
 * measured on a fake clock. The tests of wording alone build an outcome record by hand and need no
 * device.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cbor_bytes.h"
#include "discovery.h"
#include "hid_cmd.h"
#include "port.h"
#include "sim_fixture.h"
#include "temp_dir.h"
#include "upgrade.h"

using cbor_bytes::Bytes;
using cbor_bytes::text;

namespace {

// This has to agree with the geometry in SetUp(), where 65536 bytes / 512 pages = 128. Many
// expected texts and percentages below are written out as numbers that follow from it.
const uint32_t PAGE = 128;
const uint32_t APP = 49152; // 384 pages

// The pattern makes a misplaced page visible: the same byte one page on differs by 128, and two
// pages on by 1, because i / 256 goes up there. Byte 0 is 1, byte 1 is 32, byte 256 is 2. A length
// of 0 gives an empty image.
Bytes image_of(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 31 + i / 256 + 1);
    return b;
}

// The context must be the address of a std::vector<int>, as run() passes it; each report is
// appended, so the order and any repeats are kept.
void record(int32_t percent, void *context)
{
    static_cast<std::vector<int> *>(context)->push_back(percent);
}

// A CBOR unsigned integer in its four-byte form, high byte first: 512 becomes 1A 00 00 02 00. The
// long form is used for small values too, so each number takes five bytes.
Bytes uint32(uint32_t v)
{
    return { 0x1A, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v };
}

// [0, {"Flash": {"Pages": p, "Total": t, "Sectors": s, "App": a}}]
Bytes flash_answer(uint32_t p, uint32_t t, uint32_t s, uint32_t a)
{
    // The headers fix how much must follow: an array of two items, the status 0, then a map with
    // one entry. A further key needs the inner map's count, 0xA4 for four pairs, raised with it.
    Bytes m { 0x82, 0x00, 0xA1 };
    for (const Bytes &part : { text("Flash"), Bytes { 0xA4 }, text("Pages"), uint32(p), text("Total"), uint32(t),
                               text("Sectors"), uint32(s), text("App"), uint32(a) })
        m.insert(m.end(), part.begin(), part.end());
    return m;
}

// Each test gets a new fixture object, so hooks set on the session in one test do not reach the
// next. Within a test the session stays the same from run to run, unless the test assigns it anew.
class Upgrade : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // 512 pages of 128 bytes, with the first limit on an image being APP. A fatal failure here
        // keeps the test body from running at all, so no test works on another geometry by
        // accident.
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        dir = make_temp_dir("vesk-upgrade-").u8string();
        ASSERT_FALSE(dir.empty()) << "no folder of its own for the test";
    }
    void TearDown() override
    {
        SimTest::TearDown();
        std::error_code gone;
        EXPECT_GT(std::filesystem::remove_all(dir, gone), 0u) << gone.message();
    }
    // Calling this twice with the same name replaces the first file. A table that creates all its
    // files before the loop therefore gives each its own name. The path is UTF-8, and u8path()
    // turns it into the platform's own form, which a non-ASCII name needs.
    std::string file(const Bytes &content, const std::string &name = "fw.bin")
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is handed out.
        std::ofstream(std::filesystem::u8path(path), std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()), (std::streamsize)content.size());
        return path;
    }
    // A file of `size` bytes that takes no room on the disk.
    static std::string sparse(const std::string &path, uint64_t size)
    {
        // resize_file() works only on a file that exists, so an empty one is created first and
        // then stretched; the added range reads as zeros.
        std::ofstream(std::filesystem::u8path(path), std::ios::binary).close();
        std::error_code failed;
        std::filesystem::resize_file(std::filesystem::u8path(path), size, failed);
        EXPECT_FALSE(failed) << failed.message();
        return path;
    }
    // Opens the device in `personality` and runs the upgrade in `session`
    // with the output captured.
    int run(int personality, const char *path)
    {
        // Starting in the application makes the upgrade reboot the unit into its bootloader first;
        // starting in the bootloader skips that reboot.
        vesk_sim_attach(personality);
        usb_dev *dev = usb_init();
        EXPECT_NE(dev, nullptr);
        // An ASSERT cannot be used in a function that returns a value, so a missing device gives
        // 99, which no test expects as a result.
        if (!dev)
            return 99;
        // Cleared for each run, so that a test with several rows compares only the latest run's
        // reports.
        percents.clear();
        // This replaces a progress hook the test has set itself. The phase, wait and console hooks
        // are left as the test set them.
        session.progress = record;
        session.progress_context = &percents;
        capture();
        int rc = upgrade_run_file(&session, dev, path);
        stop();
        // The caller forgets its handle whatever happens, so the procedure
        // must close every handle it ends up holding.
        EXPECT_EQ(vesk_sim_open_handles(), 0);
        return rc;
    }
    // Compares from the start of the flash and only over the image's length; what lies behind the
    // image is not looked at.
    bool flash_holds(const Bytes &image)
    {
        size_t len = 0;
        const uint8_t *flash = vesk_sim_flash(&len);
        return len >= image.size() && std::memcmp(flash, image.data(), image.size()) == 0;
    }
    // Returns (first page, length in bytes) for each write request in the simulator's log, in the
    // order received. Tables that count in pages must multiply by the page size before they
    // compare.
    std::vector<std::pair<uint64_t, uint64_t>> writes()
    {
        size_t n = 0;
        const vesk_sim_req *log = vesk_sim_log(&n);
        std::vector<std::pair<uint64_t, uint64_t>> w;
        for (size_t i = 0; i < n; i++)
            if (log[i].kind == VESK_REQ_FLASH_WRITE)
                w.emplace_back(log[i].page, log[i].len);
        return w;
    }
    std::string dir;
    std::vector<int> percents;
    upgrade_session session = {};
};

} // namespace

TEST_F(Upgrade, FromTheApplication)
{
    // Ten pages go out as 3 + 3 + 3 + 1, hence four write requests and the steps 0, 30, 60, 90 and
    // 100%. The first reset leads into the bootloader, the second starts the new image.
    Bytes image = image_of(10 * PAGE);
    EXPECT_EQ(run(VESK_SIM_APP, file(image).c_str()), 0);
    EXPECT_TRUE(flash_holds(image));
    EXPECT_EQ(vesk_sim_done_count(), 1);
    EXPECT_EQ(requests(),
              (std::vector<int> { VESK_REQ_RESET, VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_FLASH_WRITE,
                                  VESK_REQ_FLASH_WRITE, VESK_REQ_FLASH_WRITE, VESK_REQ_VERIFY, VESK_REQ_RESET,
                                  VESK_REQ_DONE }));
    EXPECT_TRUE(in_order(out,
                         { "Waiting for Device to Reboot...Done\n", "Uploading Firmware\n",
                           "[>                                        ] 0%\r", "] 30%\r", "] 60%\r", "] 90%\r",
                           "[========================================>] 100%\r", "\n",
                           "Waiting for Device to Reboot...Done\n", "Setting Flag\n", "Upgrade Successfull\n" }));
    EXPECT_TRUE(in_order(err, { "[E] firmware_upgrade(", "): device not in bootloader\n" }));
    // The search starts at index 1 to step over the "[E]" that opens the expected line; a second
    // one anywhere later means another error was logged.
    EXPECT_EQ(err.find("[E]", 1), std::string::npos) << "only the one error line: " << err;
    EXPECT_EQ(out.find("Upgrade Failed"), std::string::npos);
}

TEST_F(Upgrade, PhasesInOrder)
{
    std::vector<std::string> phases;
    // The hook is a plain function pointer, so the lambda can capture nothing and reaches the
    // vector through the context. The vector must outlive the run.
    session.phase = [](upgrade_phase p, void *c) {
        static_cast<std::vector<std::string> *>(c)->push_back(upgrade_phase_name(p));
    };
    session.phase_context = &phases;
    EXPECT_EQ(run(VESK_SIM_APP, file(image_of(4 * PAGE)).c_str()), 0);
    EXPECT_EQ(phases, (std::vector<std::string> { "bootloader", "write", "verify", "restart", "done" }));
    // PHASE_COUNT lies one past the last phase, and a value out of range must still give a
    // printable name.
    EXPECT_STREQ(upgrade_phase_name(PHASE_COUNT), "?");
}

// With the unit already in its bootloader the log starts at the geometry request, and the "not in
// bootloader" line is not written, so the error output stays empty. The one reset comes after the
// verify.
TEST_F(Upgrade, FromTheBootloaderWithoutAReset)
{
    Bytes image = image_of(4 * PAGE);
    EXPECT_EQ(run(VESK_SIM_BOOTLOADER, file(image).c_str()), 0);
    EXPECT_TRUE(flash_holds(image));
    EXPECT_EQ(requests(),
              (std::vector<int> { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_FLASH_WRITE, VESK_REQ_VERIFY,
                                  VESK_REQ_RESET, VESK_REQ_DONE }));
    EXPECT_EQ(err, "");
}

// Three pages are the most for one request here: 3 * 128 = 384 bytes fit, while 4 * 128 = 512
// would fill the whole 512-byte request. Percentages are cut, not rounded: of 7 pages, 3 / 7 gives
// 42 and 6 / 7 gives 85. There is one report more than there are writes, the last being 100.
TEST_F(Upgrade, ChunksAndPercentages)
{
    struct Row {
        uint32_t pages;
        std::vector<std::pair<uint64_t, uint64_t>> writes; // (first page, pages)
        std::vector<int> percents;
    } rows[] = {
        { 1, { { 0, 1 } }, { 0, 100 } },
        { 2, { { 0, 2 } }, { 0, 100 } },
        { 3, { { 0, 3 } }, { 0, 100 } },
        { 4, { { 0, 3 }, { 3, 1 } }, { 0, 75, 100 } },
        { 5, { { 0, 3 }, { 3, 2 } }, { 0, 60, 100 } },
        { 7, { { 0, 3 }, { 3, 3 }, { 6, 1 } }, { 0, 42, 85, 100 } },
        { 8, { { 0, 3 }, { 3, 3 }, { 6, 2 } }, { 0, 37, 75, 100 } },
        { 10, { { 0, 3 }, { 3, 3 }, { 6, 3 }, { 9, 1 } }, { 0, 30, 60, 90, 100 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.pages);
        // Without the reset, writes() would also return the requests of the rows before.
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        Bytes image = image_of(row.pages * PAGE);
        ASSERT_EQ(run(VESK_SIM_BOOTLOADER, file(image).c_str()), 0);
        std::vector<std::pair<uint64_t, uint64_t>> expect;
        // The row { 3, 1 } means one page from page 3 on, which the log holds as (3, 128).
        for (auto w : row.writes)
            expect.emplace_back(w.first, w.second * PAGE);
        EXPECT_EQ(writes(), expect);
        EXPECT_EQ(percents, row.percents);
        EXPECT_TRUE(flash_holds(image));
    }
}

// 300 pages take 100 writes and so 101 reports, and report i belongs to page 3 * i. 159 / 300 is
// 53% exactly, but in single precision the product falls just below 53 and is cut to 52; page 177
// gives 58 instead of 59 in the same way.
TEST_F(Upgrade, ThreeHundredPagesRoundInSinglePrecision)
{
    Bytes image = image_of(300 * PAGE);
    ASSERT_EQ(run(VESK_SIM_BOOTLOADER, file(image).c_str()), 0);
    ASSERT_EQ(percents.size(), 101u);
    EXPECT_EQ(percents[52], 52); // page 156
    EXPECT_EQ(percents[53], 52); // page 159, not 53
    EXPECT_EQ(percents[58], 58); // page 174
    EXPECT_EQ(percents[59], 58); // page 177, not 59
    EXPECT_EQ(percents.back(), 100);
    // Equal neighbours are allowed, as 52 and 58 each appear twice in a row; only a step backwards
    // is an error.
    for (size_t i = 1; i < percents.size(); i++)
        EXPECT_LE(percents[i - 1], percents[i]);
    EXPECT_TRUE(flash_holds(image));
}

// Two results are told apart: -9 when the file could not be taken in at all, and -1 when it was
// read but the image was refused. The limits are tried on both sides: exactly 49152 bytes is
// accepted, one page more is not.
TEST_F(Upgrade, BadFiles)
{
#ifndef _WIN32
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
    // reader must find out the file's type without waiting on it, or this test would hang.
    std::string fifo = dir + "/pipe.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    // The files are all made while this table is built, before the first run. The sparse one is
    // 4294967296 bytes, one more than 32 bits can hold; cut to 32 bits its size would look like 0.
    struct Row {
        const char *name;
        std::string path;
        int result;
        std::vector<std::string> err_lines;
        bool written;
    } rows[] = {
        { "missing",
          dir + "/absent.bin",
          -9,
          { "[E] file_to_buf(", "): file " + dir + "/absent.bin not found\n", "[E] firmware_upgrade(",
            "): could not open input file\n" },
          false },
        { "directory", dir, -9, { "): " + dir + " is not a regular file\n", "): could not open input file\n" }, false },
#ifndef _WIN32 // FIFOs and /dev/zero are POSIX things
        { "pipe", fifo, -9, { "is not a regular file\n", "): could not open input file\n" }, false },
        { "device file", "/dev/zero", -9, { "is not a regular file\n" }, false },
#endif
        { "null device", port_null_device(), -9, { "is not a regular file\n" }, false },
        { "sparse, over 4 GiB",
          sparse(dir + "/huge.bin", 0x100000000LL),
          -9,
          { "huge.bin is 4294967296 bytes, more than an image can be\n", "): could not open input file\n" },
          false },
        { "empty", file({}, "empty.bin"), -1, { "[E] doit(", "): empty image, nothing to write\n" }, false },
        { "not whole pages",
          file(image_of(PAGE + 1), "odd.bin"),
          -1,
          { "): invalid image length, not a multiple of 128 [80]\n" },
          false },
        { "one page over App",
          file(image_of(APP + PAGE), "big.bin"),
          -1,
          { "): App wont fit: Application: 49280 > Free Space 49152\n" },
          false },
        { "over App and not whole pages",
          file(image_of(APP + 1), "bigodd.bin"),
          -1,
          { "): App wont fit: Application: 49153 > Free Space 49152\n" },
          false },
        { "exactly App", file(image_of(APP), "full.bin"), 0, {}, true },
        { "non-ASCII path", file(image_of(PAGE), "prošivka-固件.bin"), 0, {}, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        // Starting in the bootloader leaves the reboot out, so a row differs from the others only
        // in its file.
        EXPECT_EQ(run(VESK_SIM_BOOTLOADER, row.path.c_str()), row.result);
        EXPECT_TRUE(in_order(err, row.err_lines));
        // Compares two truths, not counts: any write at all for an image that must be accepted,
        // and none for one that must be refused.
        EXPECT_EQ(vesk_sim_count(VESK_REQ_FLASH_WRITE) > 0, row.written);
        if (row.result == -9) {
            EXPECT_EQ(out.find("Upgrade Failed"), std::string::npos) << "an unreadable file is not a failed upgrade";
        }
        // The fit test comes first and ends the run.
        if (err.find("App wont fit") != std::string::npos) {
            EXPECT_EQ(err.find("invalid image length"), std::string::npos) << err;
        }
    }
}

// Nothing to write, found once the unit is in its bootloader: the upgrade
// that took it out of its application sends it back there.
TEST_F(Upgrade, NoPathSendsTheUnitBackToItsApplication)
{
    // The missing path is noticed only after the reboot, so the unit is already in its bootloader
    // and a second reset has to bring it back.
    EXPECT_EQ(run(VESK_SIM_APP, nullptr), -1);
    EXPECT_TRUE(in_order(err, { "): device not in bootloader\n", "[E] firmware_upgrade(", "): specify a file\n" }));
    EXPECT_TRUE(in_order(out, { "Waiting for Device to Reboot...Done\n", "Waiting for Device to Reboot...Done\n" }));
    // Two resets and nothing between them: not even the geometry is asked for when there is no
    // file.
    EXPECT_EQ(requests(), (std::vector<int> { VESK_REQ_RESET, VESK_REQ_RESET }));
    EXPECT_EQ(vesk_sim_present(VESK_SIM_APP), 1);
    EXPECT_EQ(session.outcome.state, STATE_UNTOUCHED);
}

// The sizes are integer quotients, so a geometry can be unusable without holding a zero: 100 / 512
// gives a page size of 0, and 100 / 200 a sector size of 0. With 65536 / 128 the page is 512 bytes
// and would fill a whole request. The zero row must be refused for its geometry, ahead of the fit
// test that App 0 would fail as well.
TEST_F(Upgrade, BadGeometryIsRefusedBeforeAnyWrite)
{
    struct Row {
        const char *name;
        uint32_t pages, total, sectors, app;
        const char *line;
    } rows[] = {
        { "no pages", 0, 65536, 64, APP, "): unusable flash geometry: total 65536, pages 0, sectors 64\n" },
        { "no sectors", 512, 65536, 0, APP, "): unusable flash geometry: total 65536, pages 512, sectors 0\n" },
        { "page size 0", 512, 100, 1, APP, "): unusable flash geometry: total 100, pages 512, sectors 1\n" },
        { "sector size 0", 1, 100, 200, APP, "): unusable flash geometry: total 100, pages 1, sectors 200\n" },
        { "page too large for a request", 128, 65536, 64, APP, "): page size 512 does not fit a 512-byte request\n" },
        { "everything zero", 0, 0, 0, 0, "): unusable flash geometry" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        Bytes answer = flash_answer(row.pages, row.total, row.sectors, row.app);
        // The answer is forged for the first geometry request only; the simulator's own geometry
        // is not changed.
        ASSERT_EQ(vesk_sim_fault_answer(VESK_REQ_MEM, 1, answer.data(), answer.size()), 0);
        EXPECT_EQ(run(VESK_SIM_BOOTLOADER, file(image_of(1024)).c_str()), -1);
        EXPECT_TRUE(in_order(err, { "[E] doit(", row.line }));
        EXPECT_EQ(vesk_sim_count(VESK_REQ_FLASH_WRITE), 0u);
        // Not even the 0% report may come before the geometry is accepted.
        EXPECT_TRUE(percents.empty());
    }
}

// An image that does not fit, found once the unit runs its bootloader: a
// unit the upgrade rebooted goes back to its untouched application, one
// that started in its bootloader stays there; nothing is written.
TEST_F(Upgrade, ImageThatDoesNotFitLeavesTheUnitAsItWasFound)
{
    struct Row {
        const char *name;
        int starts_in;
        std::vector<int> requests;
        int ends_in;
        upgrade_state state;
    } rows[] = {
        { "from the application",
          VESK_SIM_APP,
          { VESK_REQ_RESET, VESK_REQ_MEM, VESK_REQ_RESET },
          VESK_SIM_APP,
          STATE_UNTOUCHED },
        { "from the bootloader", VESK_SIM_BOOTLOADER, { VESK_REQ_MEM }, VESK_SIM_BOOTLOADER, STATE_BOOTLOADER },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        // App is cut down to four pages, 512 bytes, so the eight-page image of 1024 bytes is twice
        // too large.
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, 4 * PAGE), 0);
        EXPECT_EQ(run(row.starts_in, file(image_of(8 * PAGE)).c_str()), -1);
        EXPECT_TRUE(in_order(err, { "[E] doit(", "): App wont fit: Application: 1024 > Free Space 512\n" })) << err;
        // Started from the application, the second reset is the way back. Started from the
        // bootloader, the geometry request is the only one.
        EXPECT_EQ(requests(), row.requests);
        EXPECT_EQ(vesk_sim_present(row.ends_in), 1);
        EXPECT_EQ(session.outcome.state, row.state);
        // The way back to the old application must not report an upgrade as done.
        EXPECT_EQ(vesk_sim_done_count(), 0);
    }
}

// A stop asked for during the writes, by the session's own flag or by the
// process-wide one a signal handler sets, ends the upgrade between two
// requests, saying where the unit stays.
TEST_F(Upgrade, StopEndsAtTheNextRequestBoundary)
{
    // Both hooks fire at the first progress report, 0%, and again at later ones if the upgrade
    // went on; asking more than once does no harm here.
    struct Row {
        const char *name;
        progress_cb ask;
    } rows[] = {
        { "the session's own", [](int32_t, void *s) { static_cast<upgrade_session *>(s)->stop = 1; } },
        { "the whole process's", [](int32_t, void *) { upgrade_interrupt(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        vesk_sim_attach(VESK_SIM_BOOTLOADER);
        usb_dev *dev = usb_init();
        ASSERT_NE(dev, nullptr);
        Bytes image = image_of(12 * PAGE);
        // run() would put its own progress hook in place, so this test uses a session of its own
        // and hands the image over from memory.
        upgrade_session s = {};
        s.progress = row.ask;
        // The context is the session itself, which is how the first hook reaches its stop flag.
        s.progress_context = &s;
        capture();
        int rc = upgrade_run(&s, dev, image.data(), (uint32_t)image.size());
        stop();
        // The process-wide flag outlives the session. Left set, it would stop the upgrades of the
        // rows and tests that follow.
        upgrade_interrupt_clear();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(vesk_sim_count(VESK_REQ_FLASH_WRITE), 1u) << "the request under way ends, no other starts";
        EXPECT_NE(err.find("): interrupted: the Vesk is in its bootloader, its image partly written; run the "
                           "upgrade again to finish\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(vesk_sim_open_handles(), 0);
        // A stop is a cause like any other: the step it stopped before, and
        // the place the unit stays.
        const upgrade_outcome &o = s.outcome;
        EXPECT_EQ(o.step, STEP_WRITE);
        EXPECT_EQ(o.cause, CAUSE_INTERRUPTED);
        // Pages 0 to 2 were written; the record names pages 3 to 5, the request that was held
        // back, though the device never received it.
        EXPECT_EQ(o.first_page, 3u);
        EXPECT_EQ(o.last_page, 5u);
        EXPECT_EQ(o.state, STATE_PARTLY_WRITTEN);
        EXPECT_NE(std::string(o.detail).find("interrupted: the Vesk is in its bootloader"), std::string::npos);
    }
}

// The number of pages in a request follows from the page size: 3 * 160 = 480 and 2 * 200 = 400
// bytes fit, 3 * 200 = 600 does not. A page of 489 bytes still goes alone.
TEST_F(Upgrade, LargePagesGoFewerPerRequest)
{
    struct Row {
        uint32_t page, per_request;
    } rows[] = { { 160, 3 }, { 200, 2 }, { 300, 1 }, { 489, 1 } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.page);
        vesk_sim_reset();
        // 100 pages, all of them free for the application, so neither the fit nor the flash size
        // gets in the way.
        ASSERT_EQ(vesk_sim_set_geometry(100, 100 * row.page, 10, 100 * row.page), 0);
        Bytes image = image_of(7 * row.page);
        ASSERT_EQ(run(VESK_SIM_BOOTLOADER, file(image).c_str()), 0);
        auto w = writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0], std::make_pair((uint64_t)0, (uint64_t)row.per_request * row.page));
        // The division is rounded up: seven pages take 3 requests at three pages each, 4 at two
        // and 7 at one.
        EXPECT_EQ(w.size(), (7 + row.per_request - 1) / row.per_request);
        EXPECT_TRUE(flash_holds(image));
    }
}

TEST_F(Upgrade, RebootWaitsTwoSecondsAfterClosing)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    usb_dev *dev = usb_init();
    ASSERT_NE(dev, nullptr);
    capture();
    // The clock counts microseconds, so the bounds below are 2 s and 2.1 s. The upper one leaves
    // 100 ms for whatever else the call does.
    int64_t start = fake_clock::now();
    EXPECT_EQ(perf_reset(dev), 0);
    int64_t waited = fake_clock::now() - start;
    stop();
    EXPECT_GE(waited, 2000000);
    EXPECT_LT(waited, 2100000) << waited;
    EXPECT_EQ(out, "Waiting for Device to Reboot...Done\n");
}

// The reboot wait ends on time, not at the end of a pause: a front end
// that works for 7 ms at each pause makes it end at most that much late,
// beside the few clock reads around it.
TEST_F(Upgrade, RebootWaitEndsOnTime)
{
    struct Times {
        std::vector<int64_t> at; // when the console said "Waiting..." and "Done"
    } times;
    // The console text comes in pieces: the start of the wait and its "Done\n" are separate calls,
    // and each gets one time stamp. Other console text is passed over.
    session.console = [](const char *text, void *c) {
        if (std::string(text).find("Waiting for Device to Reboot") != std::string::npos ||
            std::string(text) == "Done\n")
            static_cast<Times *>(c)->at.push_back(fake_clock::now());
    };
    session.console_context = &times;
    // Returning 0 lets the wait go on. The 7 ms pass on the fake clock, as if the front end had
    // been busy that long.
    session.wait = [](void *) {
        fake_clock::advance(7000);
        return 0;
    };
    EXPECT_EQ(run(VESK_SIM_APP, file(image_of(4 * PAGE)).c_str()), 0);
    // Two stamps for each reboot. The count is asserted because the loop below reads them in
    // pairs, start at i and end at i + 1.
    ASSERT_EQ(times.at.size(), 4u) << "two reboots";
    for (size_t i = 0; i < 4; i += 2) {
        int64_t waited = times.at[i + 1] - times.at[i];
        EXPECT_GE(waited, REBOOT_WAIT_USEC);
        // The margin of 10 ms is one 7 ms pause begun just before the end, plus 3 ms for the clock
        // reads.
        EXPECT_LE(waited, REBOOT_WAIT_USEC + 10000);
    }
}

TEST_F(Upgrade, FileReader)
{
    uint8_t *buf = nullptr;
    capture();
    // A null path must be turned down with an error code and a log line, before anything is
    // opened.
    EXPECT_EQ(file_to_buf(nullptr, &buf, "rb"), FILE_ERR_IO);
    stop();
    EXPECT_TRUE(in_order(err, { "[E] file_to_buf(", "): invalid file\n" }));

    Bytes content = image_of(777);
    // The return value is the length read. 777 bytes are no whole number of pages: the reader does
    // not judge that, the upgrade does later.
    EXPECT_EQ(file_to_buf(file(content).c_str(), &buf, "rb"), 777);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(Bytes(buf, buf + 777), content);
    // The buffer belongs to the caller, who releases it with free().
    free(buf);
}

// Every way an upgrade ends: the requests the device received, the log's
// lines, the progress shown, and the one record filled where it ends (the
// step, what the device answered, where the unit stays, the log's message),
// which reads as plain words that name the step and what to do.
TEST_F(Upgrade, EveryEnding)
{
    // Geometry, then two writes. A four-page image needs these for 3 + 1 pages, and a seven-page
    // one whose second write fails has sent the same, so both kinds of row use it.
    const std::vector<int> written4 = { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_FLASH_WRITE };
    // Takes both lists by value, so written4 stays as it is however often rows build on it.
    auto then = [](std::vector<int> a, std::vector<int> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<int> all_pages = { 0, 75, 100 };
    // One row is one ending. Step and cause say where and why it stopped, the state says what the
    // unit holds afterwards; all three are needed, as one cause, such as a refusal, leaves the
    // unit in different states depending on the step.
    struct Row {
        const char *name;
        int start;
        uint32_t pages;
        // Called after the simulator's reset and before the run, since a reset would undo it. A
        // reset delay of 60000000 is 60 s, longer than both the 5 s search for the bootloader and
        // the 10 s search for the application.
        std::function<void()> arm;
        std::vector<int> requests;
        std::vector<std::string> err_lines;
        std::vector<std::string> out_lines;
        std::vector<int> progress;
        upgrade_step step;
        upgrade_cause cause;
        // The device's own answer when it refused, and 0 in the rows that failed for another
        // reason.
        int32_t status;
        // Compared only in rows that end at the write step. In the others the zeros are fillers.
        uint32_t first, last; // the failed write's pages
        // The geometry value that was missing or unusable, else empty.
        const char *key;
        upgrade_state state;
        // The detail must match in full, while the words need only occur somewhere in the finished
        // text.
        const char *detail;
        const char *words; // in the text
    } rows[] = {
        { "success",
          VESK_SIM_APP,
          4,
          [] {},
          then({ VESK_REQ_RESET }, then(written4, { VESK_REQ_VERIFY, VESK_REQ_RESET, VESK_REQ_DONE })),
          { "): device not in bootloader\n" },
          { "Setting Flag\n", "Upgrade Successfull\n" },
          all_pages,
          STEP_DONE,
          CAUSE_NONE,
          0,
          0,
          0,
          "",
          STATE_DONE,
          "",
          "" },
        { "reset refused at the start",
          VESK_SIM_APP,
          4,
          [] { vesk_sim_fault_refuse(VESK_REQ_RESET, 1, -5); },
          { VESK_REQ_RESET },
          { "[E] hid_send_cmd(", "): Command error\n", "[E] perf_reset(", "): could not reset device\n",
            "[E] firmware_upgrade(", "): Unable to reboot device\n" },
          {},
          {},
          STEP_REBOOT,
          CAUSE_REFUSED,
          -5,
          0,
          0,
          "",
          STATE_UNTOUCHED,
          "Unable to reboot device",
          "The Vesk refused the reboot into its bootloader (it answered -5). Nothing on the Vesk was changed; "
          "press Upgrade to try again." },
        // Carried out, its answer lost as the unit leaves to reboot: the
        // record does not say that nothing changed.
        { "reset carried out, its answer lost",
          VESK_SIM_APP,
          4,
          [] { vesk_sim_fault_silent(VESK_REQ_RESET, 1); },
          { VESK_REQ_RESET },
          { "[E] perf_reset(", "): could not reset device\n", "): Unable to reboot device\n" },
          {},
          {},
          STEP_REBOOT,
          CAUSE_LINK,
          0,
          0,
          0,
          "",
          STATE_MAYBE_REBOOTED,
          "Unable to reboot device",
          "The connection to the Vesk was lost during the reboot into its bootloader. The Vesk may be in its "
          "bootloader, nothing written; press Upgrade to finish." },
        { "no bootloader within 5 s",
          VESK_SIM_APP,
          4,
          [] { vesk_sim_set_reset_delay_us(60000000); },
          { VESK_REQ_RESET },
          { "): bootloader not detected\n" },
          { "Waiting for Device to Reboot...Done\n" },
          {},
          STEP_REBOOT,
          CAUSE_NOT_FOUND,
          0,
          0,
          0,
          "",
          STATE_BOOTLOADER,
          "bootloader not detected",
          "The Vesk did not come back after the reboot into its bootloader. The Vesk waits in its bootloader, "
          "nothing written; plug it in again and press Upgrade to finish." },
        { "mem refused",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_refuse(VESK_REQ_MEM, 1, -1); },
          { VESK_REQ_MEM },
          { "): Command error\n", "[E] doit(", "): can't talk to device\n" },
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_REFUSED,
          -1,
          0,
          0,
          "",
          STATE_BOOTLOADER,
          "can't talk to device",
          "The Vesk refused the request for its flash geometry (it answered -1)" },
        { "mem unanswered",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_silent(VESK_REQ_MEM, 1); },
          { VESK_REQ_MEM },
          { "): no response within 10000 ms\n", "[E] doit(", "): can't talk to device\n" },
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_SILENT,
          0,
          0,
          0,
          "",
          STATE_BOOTLOADER,
          "can't talk to device",
          "The Vesk did not answer the request for its flash geometry in time" },
        { "no Flash map",
          VESK_SIM_BOOTLOADER,
          4,
          [] {
              // The status 0 with an empty map: a well-formed answer that reports success and
              // still carries no geometry.
              const uint8_t answer[] = { 0x82, 0x00, 0xA0 };
              vesk_sim_fault_answer(VESK_REQ_MEM, 1, answer, sizeof answer);
          },
          { VESK_REQ_MEM },
          {},
          { "can't find our dict: Flash\n", "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_NO_GEOMETRY,
          0,
          0,
          0,
          "",
          STATE_BOOTLOADER,
          "can't find our dict: Flash",
          "did not report its flash geometry" },
        // Logged on no line of its own: the record alone names the key.
        { "Pages not a number",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_flash_shape(VESK_SHAPE_PAGES_TEXT); },
          { VESK_REQ_MEM },
          {},
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_GEOMETRY_VALUE,
          0,
          0,
          0,
          "Pages",
          STATE_BOOTLOADER,
          "",
          "The bootloader's flash geometry has no usable \"Pages\"" },
        { "Total missing",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_flash_shape(VESK_SHAPE_NO_TOTAL); },
          { VESK_REQ_MEM },
          {},
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_GEOMETRY_VALUE,
          0,
          0,
          0,
          "Total",
          STATE_BOOTLOADER,
          "",
          "no usable \"Total\". The Vesk waits in its bootloader" },
        { "Total missing, from the application",
          VESK_SIM_APP,
          4,
          [] { vesk_sim_fault_flash_shape(VESK_SHAPE_NO_TOTAL); },
          { VESK_REQ_RESET, VESK_REQ_MEM, VESK_REQ_RESET },
          { "): device not in bootloader\n" },
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_GEOMETRY_VALUE,
          0,
          0,
          0,
          "Total",
          STATE_UNTOUCHED,
          "",
          "The bootloader's flash geometry has no usable \"Total\". Nothing on the Vesk was changed" },
        { "image too large",
          VESK_SIM_BOOTLOADER,
          400,
          [] {},
          { VESK_REQ_MEM },
          { "): App wont fit: Application: 51200 > Free Space 49152\n" },
          { "Upgrade Failed\n" },
          {},
          STEP_GEOMETRY,
          CAUSE_TOO_LARGE,
          0,
          0,
          0,
          "",
          STATE_BOOTLOADER,
          "App wont fit: Application: 51200 > Free Space 49152",
          "The image is 51200 bytes, but the Vesk has room for 49152. The Vesk waits in its bootloader, nothing "
          "written; choose an image made for this Vesk." },
        { "second write refused",
          VESK_SIM_BOOTLOADER,
          7,
          [] { vesk_sim_fault_refuse(VESK_REQ_FLASH_WRITE, 2, -22); },
          written4,
          { "): Command error\n", "[E] doit(", "): Upgrade failed\n" },
          { "Upgrade Failed\n" },
          { 0, 42 },
          STEP_WRITE,
          CAUSE_REFUSED,
          -22,
          3,
          5,
          "",
          STATE_PARTLY_WRITTEN,
          "Upgrade failed",
          "The Vesk refused the write of pages 3 to 5 (it answered -22). The Vesk stays in its bootloader, its "
          "image partly written; press Upgrade to finish." },
        { "write unanswered",
          VESK_SIM_BOOTLOADER,
          7,
          [] { vesk_sim_fault_silent(VESK_REQ_FLASH_WRITE, 1); },
          { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE },
          { "): no response within 10000 ms\n", "): array content not found at key\n", "): Upgrade failed\n" },
          { "Upgrade Failed\n" },
          { 0 },
          STEP_WRITE,
          CAUSE_SILENT,
          0,
          0,
          2,
          "",
          STATE_PARTLY_WRITTEN,
          "Upgrade failed",
          "did not answer the write of pages 0 to 2 in time" },
        { "power cut after the first write",
          VESK_SIM_BOOTLOADER,
          7,
          [] { vesk_sim_unit_power_cut_after_answer(0, VESK_REQ_FLASH_WRITE, 1); },
          { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE },
          { "): Upgrade failed\n" },
          { "Upgrade Failed\n" },
          { 0, 42 },
          STEP_WRITE,
          CAUSE_LINK,
          0,
          3,
          5,
          "",
          STATE_PARTLY_WRITTEN,
          "Upgrade failed",
          "The connection to the Vesk was lost during the write of pages 3" },
        { "verify refused",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1); },
          then(written4, { VESK_REQ_VERIFY }),
          { "): Command error\n", "): Firmware verification failed\n" },
          { "Upgrade Failed\n" },
          all_pages,
          STEP_VERIFY,
          CAUSE_REFUSED,
          -1,
          0,
          0,
          "",
          STATE_PARTLY_WRITTEN,
          "Firmware verification failed",
          "The Vesk refused the check of the written image (it answered -1)" },
        { "verify answer unreadable",
          VESK_SIM_BOOTLOADER,
          4,
          [] {
              const uint8_t answer[] = { 0x82, 0x61, 'x', 0xA0 }; // ["x", {}]: no status
              vesk_sim_fault_answer(VESK_REQ_VERIFY, 1, answer, sizeof answer);
          },
          then(written4, { VESK_REQ_VERIFY }),
          { "): can't get return value\n", "): Firmware verification failed\n" },
          { "Upgrade Failed\n" },
          all_pages,
          STEP_VERIFY,
          CAUSE_GARBLED,
          0,
          0,
          0,
          "",
          STATE_PARTLY_WRITTEN,
          "Firmware verification failed",
          "The Vesk's answer to the check of the written image could not be read" },
        { "reset refused after the verify",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_refuse(VESK_REQ_RESET, 1, -1); },
          then(written4, { VESK_REQ_VERIFY, VESK_REQ_RESET }),
          { "): Command error\n", "[E] perf_reset(", "): could not reset device\n", "[E] doit(",
            "): Unable to reboot device\n" },
          { "Upgrade Failed\n" },
          all_pages,
          STEP_RESTART,
          CAUSE_REFUSED,
          -1,
          0,
          0,
          "",
          STATE_VERIFIED,
          "Unable to reboot device",
          "The new image is written and verified, not yet started" },
        { "no application within 10 s",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_set_reset_delay_us(60000000); },
          then(written4, { VESK_REQ_VERIFY, VESK_REQ_RESET }),
          { "[E] doit(", "): Device not found\n" },
          { "Upgrade Failed\n" },
          all_pages,
          STEP_RESTART,
          CAUSE_NOT_FOUND,
          0,
          0,
          0,
          "",
          STATE_RESTARTED,
          "Device not found",
          "The Vesk did not come back after the reboot into the new image. The Vesk was restarted into the new "
          "image but not told that the upgrade is done; plug it in again and press Upgrade to finish." },
        // Pulled out at the start of the wait for its bootloader, and
        // another board's bootloader, with a serial of its own, comes to
        // the port: it hears nothing, and nothing says the unit was written.
        { "another board's bootloader in the port after the reboot into the bootloader",
          VESK_SIM_APP,
          4,
          [] {
              // The power goes only after the reset was answered, so the upgrade sees an accepted
              // reboot and starts to wait for a unit that is gone.
              vesk_sim_unit_power_cut_after_answer(0, VESK_REQ_RESET, 1);
              // Added without being attached, so the second unit stays out of sight until the
              // delay below brings it to the same port.
              int b = vesk_sim_unit_add(VESK_SIM_NONE, "VSIM-B");
              vesk_sim_unit_set_location(b, "1-1");
              // One second falls within the 2 s reboot wait, so the newcomer is already there when
              // the search for the bootloader begins.
              vesk_sim_unit_attach_after_us(b, VESK_SIM_BOOTLOADER, 1000000);
          },
          { VESK_REQ_RESET },
          { "): device not in bootloader\n", "): bootloader not detected\n" },
          { "Waiting for Device to Reboot...Done\n" },
          {},
          STEP_REBOOT,
          CAUSE_OTHER_UNIT,
          0,
          0,
          0,
          "",
          STATE_MAYBE_REBOOTED,
          "a Vesk with serial number VSIM-B came back at USB port 1-1 and was left alone, as it may be another unit",
          "After the reboot into its bootloader a Vesk that may be another unit came to its USB port, and it was "
          "left alone" },
        // The new image comes up, is pulled out and another board's
        // application takes the port, all within the 2 s reboot wait: the
        // newcomer is not told "done".
        { "a board swapped in during the reboot wait",
          VESK_SIM_BOOTLOADER,
          4,
          [] {
              vesk_sim_unit_set_boot_serial(0, VESK_SIM_SERIAL_NONE, nullptr);
              // The delays set the order of events: the upgraded unit needs 0.1 s to come back, is
              // unplugged at 1.5 s, and the newcomer attaches at 2 s. The search then finds a Vesk
              // running its application at the right port, yet not the one that was written.
              vesk_sim_set_reset_delay_us(100000);
              vesk_sim_unit_unplug_after_us(0, 1500000);
              int c = vesk_sim_unit_add(VESK_SIM_NONE, "VSIM-C");
              vesk_sim_unit_set_location(c, "1-1");
              vesk_sim_unit_attach_after_us(c, VESK_SIM_APP, 2000000);
          },
          then(written4, { VESK_REQ_VERIFY, VESK_REQ_RESET }),
          { "[E] doit(", "): Device not found\n" },
          { "Waiting for Device to Reboot...Done\n", "Upgrade Failed\n" },
          all_pages,
          STEP_RESTART,
          CAUSE_OTHER_UNIT,
          0,
          0,
          0,
          "",
          STATE_RESTARTED,
          "a Vesk with serial number VSIM-C came back at USB port 1-1 and was left alone, as it may be another unit",
          "After the reboot into the new image a Vesk that may be another unit came to its USB port, and it was "
          "left alone. The Vesk was restarted into the new image but not told that the upgrade is done" },
        { "done refused",
          VESK_SIM_BOOTLOADER,
          4,
          [] { vesk_sim_fault_refuse(VESK_REQ_DONE, 1, -1); },
          then(written4, { VESK_REQ_VERIFY, VESK_REQ_RESET, VESK_REQ_DONE }),
          { "): Command error\n", "[E] set_flag(", "): could not reset device\n", "[E] doit(",
            "): Unable to set flag\n" },
          { "Upgrade Failed\n" },
          all_pages,
          STEP_DONE,
          CAUSE_REFUSED,
          -1,
          0,
          0,
          "",
          STATE_RESTARTED,
          "Unable to set flag",
          "The Vesk refused the message that the upgrade is done (it answered -1)" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        // The fault is armed last; requests are counted from here, so "the second write" means the
        // second one of this run.
        row.arm();
        bool fails = row.cause != CAUSE_NONE;
        EXPECT_EQ(run(row.start, file(image_of(row.pages * PAGE)).c_str()), fails ? -1 : 0);
        EXPECT_EQ(requests(), row.requests);
        EXPECT_TRUE(in_order(err, row.err_lines));
        EXPECT_TRUE(in_order(out, row.out_lines));
        if (fails) {
            EXPECT_EQ(out.find("Upgrade Successfull"), std::string::npos);
        }
        // Progress is reported only while pages go out, never after a failed write.
        EXPECT_EQ(percents, row.progress);

        const upgrade_outcome *o = &session.outcome;
        EXPECT_EQ(o->failed, fails ? 1 : 0);
        // Names are compared rather than enum values, so a failing row prints words instead of
        // numbers.
        EXPECT_STREQ(upgrade_step_name(o->step), upgrade_step_name(row.step));
        EXPECT_STREQ(upgrade_cause_name(o->cause), upgrade_cause_name(row.cause));
        EXPECT_EQ(o->status, row.status);
        // The flag says whether the page numbers mean anything. They do only when a write failed:
        // after a later failure the record can still hold the pages of the last write.
        EXPECT_EQ(upgrade_outcome_has(o, OUTCOME_PAGES), row.step == STEP_WRITE && fails);
        if (row.step == STEP_WRITE) {
            EXPECT_EQ(o->first_page, row.first);
            EXPECT_EQ(o->last_page, row.last);
        }
        // Status 0 alone could not be told from no status, so the record marks it, and only a
        // refusal carries one.
        EXPECT_EQ(upgrade_outcome_has(o, OUTCOME_STATUS), row.cause == CAUSE_REFUSED);
        EXPECT_STREQ(o->key, row.key);
        EXPECT_STREQ(upgrade_state_text(o->state), upgrade_state_text(row.state));
        EXPECT_STREQ(o->detail, row.detail);
        char text[OUTCOME_TEXT_MAX];
        // "press Upgrade" fills the place of {again} in the texts. With no translator given, the
        // English pieces are used as they are.
        size_t n = upgrade_outcome_text(o, "press Upgrade", nullptr, nullptr, text, sizeof text);
        EXPECT_EQ(n, strlen(text));
        std::string words(text);
        if (!fails) {
            // A success has no text at all, since the words are there to explain a failure.
            EXPECT_EQ(words, "");
        } else {
            EXPECT_NE(words.find(row.words), std::string::npos) << words;
        }
        // A brace left in the text would be a placeholder such as {first} that was never filled
        // in.
        EXPECT_EQ(words.find('{'), std::string::npos) << "every name filled: " << words;
    }
}

// A session carries its upgrade's hooks and console, and receives its
// outcome; the calls that take no session report to none of them.
TEST_F(Upgrade, SessionCarriesHooksConsoleAndOutcome)
{
    // One object collects what the hooks report, and each hook gets its address as context. Later
    // it is cleared in place, so those addresses stay valid.
    struct Seen {
        std::vector<std::string> phases;
        std::string console;
        int waits = 0;
    } seen;
    session.phase = [](upgrade_phase p, void *c) { static_cast<Seen *>(c)->phases.push_back(upgrade_phase_name(p)); };
    session.phase_context = &seen;
    session.wait = [](void *c) {
        static_cast<Seen *>(c)->waits++;
        return 0;
    };
    session.wait_context = &seen;
    session.console = [](const char *text, void *c) { static_cast<Seen *>(c)->console += text; };
    session.console_context = &seen;
    // Stale values from an earlier upgrade. Left standing, the 99 would show up in the check of
    // first_page below.
    session.outcome.failed = 1; // cleared at the start
    session.outcome.first_page = 99;
    // The verify is the last phase reached, so "restart" and "done" must be missing from the list.
    vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1);
    EXPECT_EQ(run(VESK_SIM_APP, file(image_of(4 * PAGE)).c_str()), -1);

    EXPECT_EQ(seen.phases, (std::vector<std::string> { "bootloader", "write", "verify" }));
    EXPECT_GT(seen.waits, 0);
    EXPECT_NE(seen.console.find("Waiting for Device to Reboot...Done\n"), std::string::npos);
    EXPECT_NE(seen.console.find("Upgrade Failed\n"), std::string::npos);
    EXPECT_EQ(out.find("Upgrade Failed"), std::string::npos) << "the console went to the sink alone";
    EXPECT_EQ(session.outcome.step, STEP_VERIFY);
    EXPECT_EQ(session.outcome.cause, CAUSE_REFUSED);
    // The four pages went out as 0 to 2 and then page 3 alone, so 3 is where the last write began,
    // kept although the failure came at the verify.
    EXPECT_EQ(session.outcome.first_page, 3u);

    // The console is standard output again, and nothing reaches the hooks.
    seen = Seen();
    // The session still holds the hooks, and they still point at the cleared object; the next call
    // is simply not given that session.
    vesk_sim_reset();
    ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
    vesk_sim_attach(VESK_SIM_APP);
    usb_dev *dev = usb_init();
    ASSERT_NE(dev, nullptr);
    capture();
    // Success here shows that the refusal armed above did not outlast the simulator's reset.
    EXPECT_EQ(firmware_upgrade(dev, file(image_of(4 * PAGE)).c_str(), nullptr, ignore_progress), 0);
    stop();
    EXPECT_TRUE(seen.phases.empty());
    EXPECT_EQ(seen.waits, 0);
    EXPECT_TRUE(seen.console.empty());
    EXPECT_NE(out.find("Upgrade Successfull\n"), std::string::npos);
}

// A hook that asks a wait to give up ends the upgrade at that wait, as a
// stop: the unit is where the reboot left it.
TEST_F(Upgrade, WaitHookCanStop)
{
    // Any pause of the wait ends it, as the hook returns non-zero at its first call. A hook that
    // wants the wait to go on returns 0.
    session.wait = [](void *) { return 1; };
    vesk_sim_set_reset_delay_us(3000000); // not back at the first look
    EXPECT_EQ(run(VESK_SIM_APP, file(image_of(4 * PAGE)).c_str()), -1);
    // No second reset follows. The stop leaves the unit in its bootloader instead of sending it
    // back to the application.
    EXPECT_EQ(requests(), (std::vector<int> { VESK_REQ_RESET }));
    EXPECT_EQ(session.outcome.step, STEP_REBOOT);
    EXPECT_EQ(session.outcome.cause, CAUSE_INTERRUPTED);
    EXPECT_EQ(session.outcome.state, STATE_BOOTLOADER);
}

// The texts are whole pieces a translator can take one by one; a cut text
// still ends on a whole character.
TEST(UpgradeText, TranslatedPiecesAndCuts)
{
    // Filled by hand as a refused write would leave it, so the wording is checked without running
    // an upgrade.
    upgrade_outcome o = {};
    o.failed = 1;
    o.step = STEP_WRITE;
    o.cause = CAUSE_REFUSED;
    o.status = -22;
    o.first_page = 3;
    o.last_page = 5;
    o.state = STATE_PARTLY_WRITTEN;
    std::vector<std::string> asked;
    struct Catalogue {
        std::vector<std::string> *asked;
        std::string kept;
    } catalogue { &asked, "" };
    // Notes each piece it is asked for. Returning null keeps the English piece, so the result
    // mixes both languages: only the two pieces known here come out in German.
    auto translate = [](const char *text, void *c) -> const char * {
        auto *cat = static_cast<Catalogue *>(c);
        cat->asked->push_back(text);
        if (std::string(text) == "the write of pages {first} to {last}")
            return "das Schreiben der Seiten {first} bis {last}";
        if (std::string(text) == "{again} to finish")
            return "zum Abschließen {again}";
        return nullptr; // as it is
    };
    char text[OUTCOME_TEXT_MAX];
    // Placeholders are filled after the translation. This is why the German text can put {again}
    // at its end although the English one starts with it.
    upgrade_outcome_text(&o, "„Aktualisieren“ drücken", translate, &catalogue, text, sizeof text);
    EXPECT_STREQ(text,
                 "The Vesk refused das Schreiben der Seiten 3 bis 5 (it answered -22). The Vesk stays in its "
                 "bootloader, its image partly written; zum Abschließen „Aktualisieren“ drücken.");
    // The list ends with a null pointer. It must hold no empty piece and none twice, as each entry
    // is one for a translator to look up.
    const char *const *all = upgrade_outcome_texts();
    std::set<std::string> known;
    for (int i = 0; all[i]; i++) {
        EXPECT_NE(all[i][0], '\0');
        EXPECT_TRUE(known.insert(all[i]).second) << "twice: " << all[i];
    }
    // The pieces asked for must all be in the list; one outside it could never be translated.
    for (const std::string &piece : asked)
        EXPECT_EQ(known.count(piece), 1u) << "not in the catalogue: " << piece;

    // Cut at every length: always terminated, never inside a character.
    std::string whole = text;
    // From a buffer with room for the terminator alone up to one that takes the whole text, so
    // each possible cut is tried.
    for (size_t cap = 1; cap <= whole.size() + 1; cap++) {
        // The buffer is exactly as large as announced and full of 'x', so a terminator found in it
        // was put there by the call.
        std::vector<char> small(cap, 'x');
        size_t n = upgrade_outcome_text(&o, "„Aktualisieren“ drücken", translate, &catalogue, small.data(), cap);
        ASSERT_EQ(n, strlen(small.data())) << cap;
        ASSERT_EQ(whole.compare(0, n, small.data()), 0) << cap;
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so the first byte left out
        // must not be one. The opening quote „ is E2 80 9E: a cut after E2 would leave 80 as the
        // next byte and fail here.
        ASSERT_TRUE(n == whole.size() || n == 0 || ((unsigned char)whole[n] & 0xC0) != 0x80) << cap;
    }
    // The flag alone decides: the step, the cause and the pages are still filled in, and the text
    // must come out empty all the same.
    o.failed = 0;
    EXPECT_EQ(upgrade_outcome_text(&o, "x", nullptr, nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

// A signed upgrade succeeds only when the restarted Vesk says it runs the
// version that was signed; what it runs instead is named.
TEST_F(Upgrade, SignedUpgradeIsConfirmedByTheVersion)
{
    // The state and the result are separate matters. When the version question is refused, the run
    // fails with -1 although the unit's state is STATE_DONE, because the upgrade was finished but
    // could not be confirmed.
    struct Row {
        const char *name;
        std::function<void()> arm;
        int result;
        upgrade_step step;
        upgrade_cause cause;
        upgrade_state state;
        const char *words;
    } rows[] = {
        { "the signed version", [] { vesk_sim_set_version("1.3.0"); }, 0, STEP_DONE, CAUSE_NONE, STATE_DONE, "" },
        { "another version", [] { vesk_sim_set_version("1.2.3"); }, -1, STEP_CONFIRM, CAUSE_VERSION_MISMATCH,
          STATE_OTHER_IMAGE,
          "The Vesk came back running 1.2.3, not the signed 1.3.0. The Vesk was restarted and told that the upgrade "
          "is done, but it runs 1.2.3; check that the image and its signature belong together, and press Upgrade." },
        { "no answer to the question", [] { vesk_sim_fault_refuse(VESK_REQ_VERSION, 1, -1); }, -1, STEP_CONFIRM,
          CAUSE_REFUSED, STATE_DONE, "The Vesk refused the question which version it runs (it answered -1)" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_geometry(512, 65536, 64, APP), 0);
        row.arm();
        // Starts each row without the outcome of the one before; run() sets the progress hook
        // again afterwards.
        session = {};
        // Setting this is what makes the upgrade ask for the version at the end. The answer must
        // equal it for the run to return 0.
        session.confirm_version = "1.3.0";
        EXPECT_EQ(run(VESK_SIM_BOOTLOADER, file(image_of(4 * PAGE)).c_str()), row.result) << err;
        // The unit is told "done" in each row, failures included, as the question follows that
        // message. A mismatch is found too late to hold it back.
        EXPECT_EQ(vesk_sim_done_count(), 1);
        EXPECT_EQ(vesk_sim_count(VESK_REQ_VERSION), 1u) << "asked once, after the done";
        EXPECT_STREQ(upgrade_step_name(session.outcome.step), upgrade_step_name(row.step));
        EXPECT_STREQ(upgrade_cause_name(session.outcome.cause), upgrade_cause_name(row.cause));
        EXPECT_STREQ(upgrade_state_text(session.outcome.state), upgrade_state_text(row.state));
        char text[OUTCOME_TEXT_MAX];
        upgrade_outcome_text(&session.outcome, "press Upgrade", nullptr, nullptr, text, sizeof text);
        EXPECT_NE(std::string(text).find(row.words), std::string::npos) << text;
    }
}

// An image refused before anything is sent says who signed it and why it
// is refused, with no step on the Vesk.
TEST(UpgradeText, RefusedImages)
{
    // A null pointer stands for something unknown: an unsigned image has no key and no signed
    // version, and the running version is given only where it caused the refusal.
    struct Row {
        upgrade_cause cause;
        const char *key_id, *signed_version, *running;
        const char *words;
    } rows[] = {
        { CAUSE_UNSIGNED, nullptr, nullptr, nullptr,
          "The image is not signed, and a signing key is trusted. Nothing on the Vesk was changed; choose an image "
          "its maker signed for the Vesk." },
        { CAUSE_UNKNOWN_KEY, "3E14D50D1B984340", "1.3.0", nullptr,
          "The image is signed by key 3E14D50D1B984340, which is not trusted." },
        { CAUSE_DOWNGRADE, "3E14D50D1B984340", "1.2.0", "1.10.0",
          "The Vesk runs 1.10.0, newer than the signed 1.2.0. Nothing on the Vesk was changed; choose an image at "
          "least as new as the one it runs." },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(upgrade_cause_name(row.cause));
        // Left uninitialised on purpose of the call below, which has to fill each part of the
        // record that is read afterwards.
        upgrade_outcome o;
        upgrade_refusal_outcome(&o, row.cause, row.key_id, row.signed_version, row.running, "refused");
        // These outcomes share one step and one state, since the refusal comes before the first
        // request to the device.
        EXPECT_EQ(o.step, STEP_SIGNATURE);
        EXPECT_EQ(o.state, STATE_UNTOUCHED);
        // The signer is marked as known for both signed rows, the running version for the
        // downgrade alone.
        EXPECT_EQ(upgrade_outcome_has(&o, OUTCOME_SIGNER), row.cause != CAUSE_UNSIGNED);
        EXPECT_EQ(upgrade_outcome_has(&o, OUTCOME_RUNNING), row.cause == CAUSE_DOWNGRADE);
        char text[OUTCOME_TEXT_MAX];
        upgrade_outcome_text(&o, "press Upgrade", nullptr, nullptr, text, sizeof text);
        EXPECT_NE(std::string(text).find(row.words), std::string::npos) << text;
    }
}
