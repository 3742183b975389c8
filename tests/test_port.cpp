// What differs between Linux and Windows, shown the same way on both: wide
// text (32-bit wchar_t here, 16-bit UTF-16 there) reaching output as UTF-8,
// an image path that is UTF-8 with non-ASCII letters, the null device
// refused as an image, and the USB location a HID path leads to.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "discovery.h"
#include "port.h"
#include "sim_fixture.h"
#include "temp_dir.h"
#include "upgrade.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-port-ž-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }
    // The UTF-8 path of `name` in the folder.
    std::string path_of(const std::string &name) const { return (dir / fs::u8path(name)).u8string(); }
    fs::path dir;
};

class ImageFile : public TempDir { };
class PortSim : public SimTest { };

} // namespace

TEST(Utf8, WideTextIsWrittenAsUtf8)
{
    struct Row {
        const char *name;
        const wchar_t *in;
        size_t cap;
        const char *out;
    } rows[] = {
        { "ASCII", L"VSIM00000001", 64, "VSIM00000001" },
        { "Latin and CJK", L"Vesk \u00e9\u4e2d", 64, "Vesk \xc3\xa9\xe4\xb8\xad" },
        // Two UTF-16 units where wchar_t has 16 bits, one code point elsewhere.
        { "beyond the first plane", L"A\U0001F600B", 64,
          "A\xf0\x9f\x98\x80"
          "B" },
        { "broken surrogate",
          L"A\xD800"
          L"B",
          64,
          "A\xef\xbf\xbd"
          "B" },
        { "cut before a character that does not fit", L"ab\u00e9", 4, "ab" },
        { "null reads as empty", nullptr, 8, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[64];
        size_t n = utf8_from_wide(row.in, out, row.cap);
        EXPECT_EQ(std::string(out), row.out);
        EXPECT_EQ(n, strlen(row.out));
    }
}

TEST(Utf8, Utf8IsReadIntoWideText)
{
    struct Row {
        const char *name;
        const char *in;
        const wchar_t *out; // nullptr: refused
    } rows[] = {
        { "ASCII", "SER-A", L"SER-A" },
        { "Latin, CJK and beyond the first plane", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", L"\u00e9\u4e2d\U0001F600" },
        { "overlong", "\xc0\x80", nullptr },
        { "lone continuation byte", "a\x80", nullptr },
        { "cut short", "\xe4\xb8", nullptr },
        { "surrogate written out", "\xed\xa0\x80", nullptr },
        { "past the last code point", "\xf4\x90\x80\x80", nullptr },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wchar_t out[16];
        size_t n = utf8_to_wide(row.in, out, 16);
        if (!row.out) {
            EXPECT_EQ(n, (size_t)-1);
            continue;
        }
        ASSERT_NE(n, (size_t)-1);
        EXPECT_EQ(std::wstring(out), row.out);
        EXPECT_EQ(n, wcslen(row.out));
    }
    wchar_t small[3];
    EXPECT_EQ(utf8_to_wide("abc", small, 3), (size_t)-1) << "no room for the terminator";
}

// A device's text is printed as UTF-8 whatever the locale, which here is
// the C locale: a wide "%ls" would stop at the first non-ASCII letter.
TEST_F(PortSim, NonAsciiSerialIsPrintedAsUtf8)
{
    ASSERT_EQ(vesk_sim_unit_set_serial(0, "VSIM-\xe9"), 0); // one byte per wide character: U+00E9
    vesk_sim_attach(VESK_SIM_APP);
    log_level = LOG_DEBUG;
    capture();
    usb_dev *dev = usb_init();
    ASSERT_NE(dev, nullptr);
    dev->close(dev);
    stop();
    EXPECT_TRUE(in_order(out, { "  serial_number: VSIM-\xc3\xa9  Manufacturer: ", "Vesk found\n" }));
    EXPECT_TRUE(in_order(err, { "Serial Number String: VSIM-\xc3\xa9\n" }));
}

TEST_F(ImageFile, NonAsciiPathIsRead)
{
    std::string path = path_of("prošivka-固件.bin");
    std::ofstream(fs::u8path(path), std::ios::binary) << "\x01\x02\x03\xff";
    uint8_t *buf = nullptr;
    ASSERT_EQ(file_to_buf(path.c_str(), &buf, "rb"), 4);
    EXPECT_EQ(std::string((const char *)buf, 4), "\x01\x02\x03\xff");
    free(buf);
}

TEST_F(ImageFile, NullDeviceIsNotAnImage)
{
    uint8_t *buf = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_to_buf(port_null_device(), &buf, "rb"), FILE_ERR_IO);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
}

// Where a HID device hangs: hidapi-libusb paths say it on every system;
// hidraw nodes lead to it through the kernel's device tree, here a small
// tree of the test's own.
TEST_F(TempDir, LocationOfAHidPath)
{
#ifndef _WIN32
    fs::create_directories(dir / "devices/pci0000:00/usb3/3-1/3-1.4/3-1.4:1.0/0003:20A0:0008.0005");
    fs::create_directories(dir / "devices/virtual/misc/uhid/0003:20A0:0008.0006");
    fs::create_directories(dir / "class/hidraw/hidraw3");
    fs::create_directories(dir / "class/hidraw/hidraw4");
    fs::create_directory_symlink("../../../devices/pci0000:00/usb3/3-1/3-1.4/3-1.4:1.0/0003:20A0:0008.0005",
                                 dir / "class/hidraw/hidraw3/device");
    fs::create_directory_symlink("../../../devices/virtual/misc/uhid/0003:20A0:0008.0006",
                                 dir / "class/hidraw/hidraw4/device");
#endif
    struct Row {
        const char *name;
        const char *path;
        int rc;
        const char *location;
        bool posix_only;
    } rows[] = {
        { "libusb path", "3-1.4:1.0", 0, "3-1.4", false },
        { "libusb path, root port", "1-1:2.0", 0, "1-1", false },
        { "simulator off USB", "vesk-sim/0/app/0", -1, "", false },
        { "not a chain", "3-1..4:1.0", -1, "", false },
        { "a Windows path", "\\\\?\\hid#vid_20a0&pid_0008#7&1&0", -1, "", false },
        { "hidraw node on USB", "/dev/hidraw3", 0, "3-1.4", true },
        { "hidraw node off USB (uhid)", "/dev/hidraw4", -1, "", true },
        { "hidraw node not there", "/dev/hidraw9", -1, "", true },
        { "a node name with a path in it", "/dev/hidraw3/../hidraw4", -1, "", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        if (row.posix_only)
            continue;
#endif
        char out[UNIT_LOCATION_MAX] = "x";
        EXPECT_EQ(port_location_in(dir.u8string().c_str(), row.path, out, sizeof out), row.rc);
        EXPECT_STREQ(out, row.location);
    }
    char small[4];
    EXPECT_EQ(port_location_in(dir.u8string().c_str(), "3-1.4:1.0", small, sizeof small), -1) << "never cut";
}
