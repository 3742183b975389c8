/*
 * Tests how entries of a HID bus are grouped into units and which of them a pinned upgrade may
 * take back, without enumerating real devices. Table rows describe a bus with literals, bus_of
 * turns them into vesk_unit values through unit_from_entry, and pin_of builds a pin directly in
 * the state a row needs. The census, list and compare tests depend on the bus alone. The
 * acceptance test also depends on history held in the pin: a reboot is noted first, then each look
 * at the bus in order of time, and only then is the pin asked about an entry.
 */
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit.h"

namespace {

// One Vesk entry of a bus: personality, serial (nullptr: none), path,
// location ("" : none) and interface number.
struct Entry {
    uint16_t pid;
    // Null and L"" both stand for no serial; the census table uses the two side by side and
    // expects the same treatment.
    const wchar_t *serial;
    const char *path;
    const char *location;
    // -1 stands for an interface number that is not known, so it cannot show that two entries are
    // interfaces of one unit.
    int interface;
};

// Keeps the order of the entries, so index i of the result is entry i of the row. The tests rely
// on this when they compare expected indexes and per-entry answers.
std::vector<vesk_unit> bus_of(const std::vector<Entry> &entries)
{
    std::vector<vesk_unit> units(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        hid_device_info e;
        // Clears the fields a row does not describe, such as the product string and the next
        // pointer, so that unit_from_entry cannot read indeterminate values.
        std::memset(&e, 0, sizeof e);
        e.vendor_id = VESK_VID;
        e.product_id = entries[i].pid;
        // hid_device_info declares its strings as non-const pointers, hence the casts. The strings
        // are literals, so nothing may write through them, and they stay valid after e is gone.
        e.serial_number = const_cast<wchar_t *>(entries[i].serial);
        e.path = const_cast<char *>(entries[i].path);
        e.interface_number = entries[i].interface;
        // The location is passed on its own because hid_device_info has no field for it.
        unit_from_entry(&units[i], &e, entries[i].location);
    }
    return units;
}

const uint16_t APP = VESK_PID_APP;
const uint16_t BOOT = VESK_PID_BOOTLOADER;

// Fills a pin by hand instead of through unit_pin, so a row can start from what would otherwise
// take earlier steps, such as a bootloader serial already learnt. A null serial means that
// personality's serial is not known, and an empty location means no port is pinned.
vesk_pin pin_of(const wchar_t *app_serial, const wchar_t *boot_serial, int alone, const char *location = "")
{
    vesk_pin pin;
    // Leaves both serial slots as empty strings, which is how a serial that was not given stays
    // unknown.
    std::memset(&pin, 0, sizeof pin);
    if (app_serial)
        wcscpy(pin.serial[MODE_APP], app_serial);
    if (boot_serial)
        wcscpy(pin.serial[MODE_BOOTLOADER], boot_serial);
    // None of these copies checks a length, so the serials and locations written in the tables
    // must fit the pin's arrays with their terminator.
    std::strcpy(pin.location, location);
    pin.alone = alone;
    // No reboot noted yet. This has to be set after the memset, because modes serve as array
    // indexes and a plain 0 could therefore be read as a mode.
    pin.leaving = -1;
    return pin;
}

} // namespace

// The rows rank the evidence. Locations decide first: one serial at 1-1 and 1-2 gives 2, while
// both personalities at 1-1 give 1. Without locations, entries of one serial merge only when their
// interface numbers show them to be parts of one unit: interfaces 0 and 1 give 1, but interface 0
// twice gives 2, as one unit does not list the same interface twice. Numbers of -1 prove nothing,
// so those entries count separately.
TEST(Unit, CensusCountsUnitsNotInterfaces)
{
    struct Row {
        const char *name;
        std::vector<Entry> bus;
        int units;
    } rows[] = {
        { "empty bus", {}, 0 },
        { "two interfaces of one unit", { { APP, L"A", "p0", "", 0 }, { APP, L"A", "p1", "", 1 } }, 1 },
        { "two units", { { APP, L"A", "p0", "", 0 }, { APP, L"B", "p1", "", 0 } }, 2 },
        { "one serial, two units on interface 0", { { APP, L"A", "p0", "", 0 }, { APP, L"A", "p1", "", 0 } }, 2 },
        { "one serial, interfaces not known", { { APP, L"A", "p0", "", -1 }, { APP, L"A", "p1", "", -1 } }, 2 },
        { "three serial-less entries on interface 0",
          { { BOOT, nullptr, "p0", "", 0 }, { BOOT, L"", "p1", "", 0 }, { BOOT, nullptr, "p2", "", 0 } },
          3 },
        { "interfaces 0 and 1 of one serial-less bootloader",
          { { BOOT, nullptr, "p0", "", 0 }, { BOOT, nullptr, "p1", "", 1 } },
          1 },
        { "one serial in each personality, no locations",
          { { APP, L"A", "p0", "", 0 }, { BOOT, L"A", "p1", "", 0 } },
          2 },
        { "one serial, two ports", { { APP, L"A", "1-1:1.0", "1-1", 0 }, { APP, L"A", "1-2:1.0", "1-2", 0 } }, 2 },
        { "two interfaces at one port",
          { { BOOT, nullptr, "1-1:1.0", "1-1", 0 }, { BOOT, nullptr, "1-1:1.1", "1-1", 1 } },
          1 },
        { "both personalities at one port",
          { { APP, L"A", "1-1:1.0", "1-1", 0 }, { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vesk_unit> bus = bus_of(row.bus);
        // The empty row passes a count of 0 with a data pointer that may be null, so the census
        // must not read an entry before checking the count.
        EXPECT_EQ(unit_census(bus.data(), (int)bus.size()), row.units);
    }
}

// Whether an upgrade may start on entries[0] of the bus, before anything is sent.
TEST(Unit, PinRefusesAUnitThatCannotBeToldApart)
{
    struct Row {
        const char *name;
        std::vector<Entry> bus;
        // 0 when the unit can be pinned, -1 when it is refused. A unit without a serial passes
        // only while it is alone, and a shared serial passes only when the ports differ.
        int rc;
    } rows[] = {
        { "alone without a serial", { { APP, nullptr, "a", "", 0 } }, 0 },
        { "a serial of its own", { { APP, L"A", "a", "", 0 }, { APP, L"B", "b", "", 0 } }, 0 },
        { "another reports its serial", { { APP, L"A", "a", "", 0 }, { BOOT, L"A", "b", "", 0 } }, -1 },
        { "no serial among others", { { APP, nullptr, "a", "", 0 }, { APP, L"B", "b", "", 0 } }, -1 },
        { "one serial, two ports", { { APP, L"A", "1-1:1.0", "1-1", 0 }, { APP, L"A", "1-2:1.0", "1-2", 0 } }, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vesk_unit> bus = bus_of(row.bus);
        vesk_pin pin;
        // The pin is handed over uninitialised, so unit_pin must not depend on what it held. The
        // chosen unit is itself part of the bus passed in, and must not be counted as another unit
        // with the same serial.
        EXPECT_EQ(unit_pin(&pin, &bus[0], MODE_APP, bus.data(), (int)bus.size()), row.rc);
    }
}

// Which entry of the bus a pinned upgrade may take back after a reboot:
// only one it has evidence for (a serial, a pairing, or the one arrival at
// its port), and which entries it must leave alone as another unit.
TEST(Unit, PinAcceptsOnlyWhatItCanVouchFor)
{
    // N is for an entry there is no evidence for, and S for one that sits at the pinned port but
    // must be taken as another board's. In this table S appears only at the pinned port 1-1.
    const int N = PIN_NO, Y = PIN_YES, S = PIN_STRANGER;
    const int32_t NO_REBOOT = -1;
    // Arrivals at the port are what the history rows turn on. If the looks show application A at
    // 1-1, then nothing, then a bootloader without a serial, that is the one arrival and is
    // accepted. If the looks show that bootloader, then nothing, then the same entry again, the
    // arrival was already used up and the answer is S, since a board could have been swapped while
    // the port was empty.
    struct Row {
        const char *name;
        vesk_pin pin;
        int32_t leaving;                      // the mode it rebooted out of, or NO_REBOOT
        // An outer {} means no earlier look at all, while { {} } is one look that found the bus
        // empty.
        std::vector<std::vector<Entry>> seen; // looks at the bus since then, before `bus`
        std::vector<Entry> bus;
        // The personality being waited for; an entry of the other one is not accepted even if its
        // serial matches.
        int32_t mode;
        // Needs one value for each entry of `bus`, in the same order, because the loop below
        // indexes both with i.
        std::vector<int> accepted; // per entry of `bus`
    } rows[] = {
        { "same serial in the bootloader",
          pin_of(L"A", nullptr, 0),
          MODE_APP,
          {},
          { { BOOT, L"B", "b", "", 0 }, { BOOT, L"A", "a", "", 0 } },
          MODE_BOOTLOADER,
          { N, Y } },
        { "back in the application among others",
          pin_of(L"A", L"A", 0),
          MODE_BOOTLOADER,
          {},
          { { APP, L"B", "b", "", 0 }, { APP, L"A", "a", "", 0 } },
          MODE_APP,
          { N, Y } },
        { "other personality is never taken",
          pin_of(L"A", nullptr, 1),
          MODE_APP,
          {},
          { { APP, L"A", "a", "", 0 } },
          MODE_BOOTLOADER,
          { N } },
        { "no port, a bootloader without serial, alone",
          pin_of(L"A", nullptr, 1),
          MODE_APP,
          { {} },
          { { BOOT, nullptr, "a", "", 0 } },
          MODE_BOOTLOADER,
          { N } },
        { "no port, a fixed bootloader serial, alone",
          pin_of(L"A", nullptr, 1),
          MODE_APP,
          { {} },
          { { BOOT, L"BL", "a", "", 0 } },
          MODE_BOOTLOADER,
          { N } },
        { "no port, no serial anywhere, alone",
          pin_of(nullptr, nullptr, 1),
          MODE_BOOTLOADER,
          { {} },
          { { APP, nullptr, "a", "", 0 } },
          MODE_APP,
          { N } },
        { "no port, an application whose serial is not the bootloader's",
          pin_of(nullptr, L"A", 1),
          MODE_BOOTLOADER,
          {},
          { { APP, L"B", "a", "", 0 } },
          MODE_APP,
          { N } },
        { "a known serial in this personality must match",
          pin_of(L"A", L"A-DFU", 1),
          MODE_APP,
          {},
          { { BOOT, L"X", "x", "", 0 } },
          MODE_BOOTLOADER,
          { N } },
        { "a serial another unit reports too",
          pin_of(L"A", nullptr, 0),
          MODE_APP,
          {},
          { { BOOT, L"A", "a", "", 0 }, { BOOT, L"A", "b", "", 0 } },
          MODE_BOOTLOADER,
          { N, N } },
        { "at its port, beside a unit with its serial",
          pin_of(L"A", nullptr, 0, "1-1"),
          MODE_APP,
          {},
          { { BOOT, L"A", "1-2:2.0", "1-2", 0 }, { BOOT, L"A", "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { N, Y } },
        { "moved to another port",
          pin_of(L"A", nullptr, 1, "1-1"),
          MODE_APP,
          {},
          { { BOOT, L"A", "1-2:2.0", "1-2", 0 } },
          MODE_BOOTLOADER,
          { N } },
        // A bootloader naming itself otherwise than the application did is
        // another board's, however alone it came.
        { "a bootloader with a serial of its own, the one arrival at its port",
          pin_of(L"A", nullptr, 1, "1-1"),
          MODE_APP,
          { { { APP, L"A", "1-1:1.0", "1-1", 0 } }, {} },
          { { BOOT, L"B", "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { S } },
        { "a fixed bootloader serial at its port among others",
          pin_of(L"A", nullptr, 0, "1-1"),
          MODE_APP,
          {},
          { { BOOT, L"BL", "1-2:2.0", "1-2", 0 }, { BOOT, L"BL", "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { N, S } },
        { "a bootloader without a serial, the one arrival at its port",
          pin_of(L"A", nullptr, 1, "1-1"),
          MODE_APP,
          { { { APP, L"A", "1-1:1.0", "1-1", 0 } }, {} },
          { { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { Y } },
        { "a bootloader without a serial, beside others",
          pin_of(L"A", nullptr, 0, "1-1"),
          MODE_APP,
          {},
          { { BOOT, nullptr, "1-2:2.0", "1-2", 0 }, { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { N, Y } },
        { "a bootloader without a serial, with no reboot asked for",
          pin_of(L"A", nullptr, 1, "1-1"),
          NO_REBOOT,
          {},
          { { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { N } },
        { "another application arrived at its port first",
          pin_of(L"A", nullptr, 1, "1-1"),
          MODE_APP,
          { { { APP, L"B", "1-1:1.0", "1-1", 0 } } },
          { { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { S } },
        { "its port emptied after the arrival",
          pin_of(L"A", nullptr, 1, "1-1"),
          MODE_APP,
          { { { BOOT, nullptr, "1-1:2.0", "1-1", 0 } }, {} },
          { { BOOT, nullptr, "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          { S } },
        // No serial on either side: the new image came up, was pulled out,
        // and another board's application took the port.
        { "into the application, after its port emptied and took another board",
          pin_of(nullptr, nullptr, 1, "1-1"),
          MODE_BOOTLOADER,
          { { { APP, L"A", "1-1:1.0", "1-1", 0 } }, {} },
          { { APP, L"C", "1-1:1.0", "1-1", 0 } },
          MODE_APP,
          { S } },
        { "another board in its port",
          pin_of(L"A", L"A", 1, "1-1"),
          MODE_BOOTLOADER,
          {},
          { { APP, L"B", "1-1:1.0", "1-1", 0 } },
          MODE_APP,
          { S } },
        { "into the application, a serial not the bootloader's",
          pin_of(nullptr, L"A", 1, "1-1"),
          MODE_BOOTLOADER,
          { {} },
          { { APP, L"B", "1-1:1.0", "1-1", 0 } },
          MODE_APP,
          { S } },
        { "into the application, the bootloader's serial",
          pin_of(nullptr, L"A", 1, "1-1"),
          MODE_BOOTLOADER,
          {},
          { { APP, L"A", "1-1:1.0", "1-1", 0 } },
          MODE_APP,
          { Y } },
        { "into the application without a serial, the one arrival",
          pin_of(nullptr, L"A", 1, "1-1"),
          MODE_BOOTLOADER,
          { {} },
          { { APP, nullptr, "1-1:1.0", "1-1", 0 } },
          MODE_APP,
          { Y } },
        { "the paired serial, after the bootloader's fixed one",
          pin_of(L"A", L"BL", 0, "1-1"),
          MODE_BOOTLOADER,
          {},
          { { APP, L"A", "1-1:1.0", "1-1", 0 }, { APP, L"B", "1-2:1.0", "1-2", 0 } },
          MODE_APP,
          { Y, N } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Works on a copy, since the rows are const and both the reboot and the looks change the
        // pin.
        vesk_pin pin = row.pin;
        if (row.leaving != NO_REBOOT) {
            // Must come before the looks, which are meant to show what arrived after the reboot.
            // Earlier looks are replayed only inside this branch, so a NO_REBOOT row has to leave
            // `seen` empty.
            unit_pin_reboot(&pin, row.leaving);
            for (const std::vector<Entry> &look : row.seen) {
                std::vector<vesk_unit> earlier = bus_of(look);
                unit_pin_look(&pin, earlier.data(), (int)earlier.size());
            }
        }
        std::vector<vesk_unit> bus = bus_of(row.bus);
        int n = (int)bus.size();
        // The current bus counts as a look too, and has to be recorded before the pin is asked
        // about its entries.
        unit_pin_look(&pin, bus.data(), n);
        bool others = false;
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            // The whole bus goes along with the index because the answer for one entry can depend
            // on the rest: two bootloaders that both report serial A, with no port pinned, are
            // both refused.
            EXPECT_EQ(unit_pin_accepts(&pin, bus.data(), n, i, row.mode), row.accepted[i]);
            // Derives the expected answer of unit_pin_others: some entry in the awaited
            // personality was not accepted, whether as N or S. With B refused and A accepted in
            // the bootloader this is true; with only an application on the bus while the
            // bootloader is awaited it stays false.
            others |= row.accepted[i] != Y && row.bus[i].pid == (row.mode == MODE_BOOTLOADER ? BOOT : APP);
        }
        EXPECT_EQ(unit_pin_others(&pin, bus.data(), n, row.mode), others ? 1 : 0);
    }
}

// A unit that did not come back at its port may be at another: the entry
// a failed wait names, or none.
TEST(Unit, PinFindsItsSerialAtAnotherPort)
{
    struct Row {
        const char *name;
        vesk_pin pin;
        std::vector<Entry> bus;
        int32_t mode;
        // Index into `bus`, or -1 when no entry qualifies. With A at index 0 and A-DFU at index 1,
        // a pin that knows A-DFU as its bootloader serial gives 1: the serial of the awaited
        // personality goes before the other one, whatever the bus order.
        int found;
    } rows[] = {
        { "its serial at another port",
          pin_of(L"A", nullptr, 1, "1-1"),
          { { BOOT, L"A", "1-2:2.0", "1-2", 0 } },
          MODE_BOOTLOADER,
          0 },
        { "at its own port",
          pin_of(L"A", nullptr, 1, "1-1"),
          { { BOOT, L"A", "1-1:2.0", "1-1", 0 } },
          MODE_BOOTLOADER,
          -1 },
        { "another serial",
          pin_of(L"A", nullptr, 1, "1-1"),
          { { BOOT, L"B", "1-2:2.0", "1-2", 0 } },
          MODE_BOOTLOADER,
          -1 },
        { "the serial known for this personality first",
          pin_of(L"A", L"A-DFU", 1, "1-1"),
          { { BOOT, L"A", "1-2:2.0", "1-2", 0 }, { BOOT, L"A-DFU", "1-3:2.0", "1-3", 0 } },
          MODE_BOOTLOADER,
          1 },
        { "no port pinned", pin_of(L"A", nullptr, 1), { { BOOT, L"A", "1-2:2.0", "1-2", 0 } }, MODE_BOOTLOADER, -1 },
        { "the other personality",
          pin_of(L"A", nullptr, 1, "1-1"),
          { { APP, L"A", "1-2:1.0", "1-2", 0 } },
          MODE_BOOTLOADER,
          -1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vesk_unit> bus = bus_of(row.bus);
        // No reboot or look is recorded first, so the answer here comes from the pinned serials
        // and port and the current bus alone.
        EXPECT_EQ(unit_pin_elsewhere(&row.pin, bus.data(), (int)bus.size(), row.mode), row.found);
    }
}

// Learning a serial for one personality must leave the other's slot alone, because the way back
// into the application is matched against the serial the application had before.
TEST(Unit, PinLearnsTheSerialOfEachPersonality)
{
    vesk_pin pin = pin_of(L"A", nullptr, 1);
    std::vector<vesk_unit> bus = bus_of({ { BOOT, L"A-DFU", "a", "3-1.4", 2 } });
    // These three checks cover unit_from_entry itself: path, location and interface number must
    // arrive unchanged in the unit.
    EXPECT_EQ(std::string(bus[0].path), "a");
    EXPECT_EQ(std::string(bus[0].location), "3-1.4");
    EXPECT_EQ(bus[0].interface, 2);
    unit_pin_learn(&pin, &bus[0], MODE_BOOTLOADER);
    EXPECT_EQ(std::wstring(pin.serial[MODE_BOOTLOADER]), L"A-DFU");
    EXPECT_EQ(std::wstring(pin.serial[MODE_APP]), L"A");
}

// The units a front end offers to choose from.
TEST(Unit, ListKeepsTheBusOrderAndCountsWhatDidNotFit)
{
    // Four entries but three units, since p0 and p1 are interfaces 0 and 1 of serial A.
    std::vector<vesk_unit> bus = bus_of({ { APP, L"A", "p0", "", 0 },
                                          { APP, L"A", "p1", "", 1 },
                                          { BOOT, nullptr, "p2", "", 0 },
                                          { BOOT, L"C", "p3", "", 0 } });
    vesk_unit units[2];
    // Returns the full number of units, not the number stored, so a caller with room for 2 can
    // tell that one was left out.
    EXPECT_EQ(unit_list(bus.data(), (int)bus.size(), units, 2), 3);
    EXPECT_EQ(std::wstring(units[0].serial), L"A");
    // p1 was folded into the first unit, so the second slot holds p2, and p3 is the one that did
    // not fit.
    EXPECT_EQ(std::string(units[1].path), "p2");
    EXPECT_EQ(units[1].pid, BOOT);
}

// Each kind of evidence settles the matter only where the one before it is lacking. Ports 1-1 and
// 1-2 give UNIT_OTHER although both serials are A, and serials A and B give UNIT_OTHER although
// both paths are x. Serial A against no serial, with paths x and y, leaves nothing to decide by
// and gives UNIT_UNKNOWN rather than UNIT_OTHER.
TEST(Unit, CompareGoesByLocationThenSerialThenPath)
{
    struct Row {
        const char *name;
        Entry a, b;
        int result;
    } rows[] = {
        { "one port, one unit", { APP, L"A", "x", "1-1", 0 }, { BOOT, nullptr, "y", "1-1", 0 }, UNIT_SAME },
        { "two ports, one serial", { APP, L"A", "x", "1-1", 0 }, { APP, L"A", "y", "1-2", 0 }, UNIT_OTHER },
        { "a serial pairs the personalities", { APP, L"A", "x", "", 0 }, { BOOT, L"A", "y", "", 0 }, UNIT_SAME },
        { "nothing pairs them", { APP, L"A", "x", "", 0 }, { BOOT, nullptr, "y", "", 0 }, UNIT_UNKNOWN },
        { "same path", { APP, nullptr, "x", "", 0 }, { APP, nullptr, "x", "", 0 }, UNIT_SAME },
        { "two serials", { APP, L"A", "x", "", 0 }, { APP, L"B", "x", "", 0 }, UNIT_OTHER },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<vesk_unit> bus = bus_of({ row.a, row.b });
        EXPECT_EQ(unit_compare(&bus[0], &bus[1]), row.result);
    }
}
