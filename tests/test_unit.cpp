#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit.h"

namespace {

// A bus described as rows: personality, serial (nullptr: none) and path.
struct Entry {
    uint16_t pid;
    const wchar_t *serial;
    const char *path;
};

class Bus {
public:
    explicit Bus(const std::vector<Entry> &entries)
        : infos(entries.size())
    {
        for (size_t i = 0; i < entries.size(); i++) {
            hid_device_info &e = infos[i];
            std::memset(&e, 0, sizeof e);
            e.vendor_id = VESK_VID;
            e.product_id = entries[i].pid;
            e.serial_number = const_cast<wchar_t *>(entries[i].serial);
            e.path = const_cast<char *>(entries[i].path);
            e.next = i + 1 < infos.size() ? &infos[i + 1] : nullptr;
        }
    }
    const hid_device_info *list() const { return infos.empty() ? nullptr : &infos[0]; }
    const hid_device_info *at(size_t i) const { return &infos[i]; }

private:
    std::vector<hid_device_info> infos;
};

const uint16_t APP = VESK_PID_APP;
const uint16_t BOOT = VESK_PID_BOOTLOADER;

vesk_pin pin_of(const wchar_t *app_serial, const wchar_t *boot_serial, int alone)
{
    vesk_pin pin;
    std::memset(&pin, 0, sizeof pin);
    if (app_serial)
        wcscpy(pin.serial[MODE_APP], app_serial);
    if (boot_serial)
        wcscpy(pin.serial[MODE_BOOTLOADER], boot_serial);
    pin.alone = alone;
    return pin;
}

} // namespace

TEST(Unit, CensusCountsUnitsNotInterfaces)
{
    struct Row {
        const char *name;
        std::vector<Entry> bus;
        int units;
    } rows[] = {
        { "empty bus", {}, 0 },
        { "two interfaces of one unit", { { APP, L"A", "p0" }, { APP, L"A", "p1" } }, 1 },
        { "two units", { { APP, L"A", "p0" }, { APP, L"B", "p1" } }, 2 },
        { "one in each personality", { { APP, L"A", "p0" }, { BOOT, L"B", "p1" } }, 2 },
        { "no serials, two paths", { { BOOT, nullptr, "p0" }, { BOOT, L"", "p1" } }, 2 },
        { "a serial and none", { { APP, L"A", "p0" }, { BOOT, nullptr, "p1" } }, 2 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bus bus(row.bus);
        EXPECT_EQ(unit_census(bus.list()), row.units);
    }
}

// Which entry of the bus a pinned upgrade may take back after a reboot.
TEST(Unit, PinAcceptsOnlyWhatItCanVouchFor)
{
    struct Row {
        const char *name;
        vesk_pin pin;
        std::vector<Entry> bus;
        int32_t mode;
        std::vector<int> accepted; // per entry
    } rows[] = {
        { "same serial in the bootloader",
          pin_of(L"A", nullptr, 0),
          { { BOOT, L"B", "b" }, { BOOT, L"A", "a" } },
          MODE_BOOTLOADER,
          { 0, 1 } },
        { "back in the application among others",
          pin_of(L"A", L"A", 0),
          { { APP, L"B", "b" }, { APP, L"A", "a" } },
          MODE_APP,
          { 0, 1 } },
        { "other personality is never taken",
          pin_of(L"A", nullptr, 1),
          { { APP, L"A", "a" } },
          MODE_BOOTLOADER,
          { 0 } },
        { "bootloader without serial, alone",
          pin_of(L"A", nullptr, 1),
          { { BOOT, nullptr, "a" } },
          MODE_BOOTLOADER,
          { 1 } },
        { "bootloader with another serial, alone",
          pin_of(L"A", nullptr, 1),
          { { BOOT, L"A-DFU", "a" } },
          MODE_BOOTLOADER,
          { 1 } },
        { "bootloader without serial, not alone at the start",
          pin_of(L"A", nullptr, 0),
          { { BOOT, nullptr, "a" } },
          MODE_BOOTLOADER,
          { 0 } },
        { "bootloader without serial, another unit came",
          pin_of(L"A", nullptr, 1),
          { { BOOT, nullptr, "a" }, { APP, L"B", "b" } },
          MODE_BOOTLOADER,
          { 0, 0 } },
        { "a known serial in this personality must match",
          pin_of(L"A", L"A-DFU", 1),
          { { BOOT, L"X", "x" } },
          MODE_BOOTLOADER,
          { 0 } },
        { "no serial anywhere, alone", pin_of(nullptr, nullptr, 1), { { APP, nullptr, "a" } }, MODE_APP, { 1 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bus bus(row.bus);
        for (size_t i = 0; i < row.bus.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(unit_pin_accepts(&row.pin, bus.list(), bus.at(i), row.mode), row.accepted[i]);
        }
        bool others = false;
        for (size_t i = 0; i < row.bus.size(); i++)
            others |= row.accepted[i] == 0 && row.bus[i].pid == (row.mode == MODE_BOOTLOADER ? BOOT : APP);
        EXPECT_EQ(unit_pin_others(&row.pin, bus.list(), row.mode), others ? 1 : 0);
    }
}

TEST(Unit, PinLearnsTheSerialOfEachPersonality)
{
    vesk_pin pin = pin_of(L"A", nullptr, 1);
    Bus bus({ { BOOT, L"A-DFU", "a" } });
    vesk_unit unit;
    unit_from_entry(&unit, bus.at(0));
    EXPECT_EQ(std::string(unit.path), "a");
    unit_pin_learn(&pin, &unit, MODE_BOOTLOADER);
    EXPECT_EQ(std::wstring(pin.serial[MODE_BOOTLOADER]), L"A-DFU");
    EXPECT_EQ(std::wstring(pin.serial[MODE_APP]), L"A");
}

// The units a front end offers to choose from, and finding one again.
TEST(Unit, ListAndMatch)
{
    Bus bus({ { APP, L"A", "p0" }, { APP, L"A", "p1" }, { BOOT, nullptr, "p2" }, { BOOT, L"C", "p3" } });
    vesk_unit units[2];
    EXPECT_EQ(unit_list(bus.list(), units, 2), 3) << "counts what did not fit";
    EXPECT_EQ(std::wstring(units[0].serial), L"A");
    EXPECT_EQ(std::string(units[1].path), "p2");
    EXPECT_EQ(units[1].pid, BOOT);
    struct Row {
        const char *name;
        size_t unit, entry;
        int match;
    } rows[] = {
        { "same serial, other interface", 0, 1, 1 },
        { "by path when there is no serial", 1, 2, 1 },
        { "another personality", 0, 2, 0 },
        { "a serial where there was none", 1, 3, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unit_matches(&units[row.unit], bus.at(row.entry)), row.match);
    }
}
