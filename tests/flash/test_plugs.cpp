// A station's seats: each unit flashed once per plug-in, its own reboots
// never taken for a new one, and a unit that cannot be told apart from a
// missing seated one waited for rather than flashed twice.  Each case is a
// run of looks at the bus, with the plug-ins and departures each must give.
#include <gtest/gtest.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "plugs.h"

namespace {

vesk_unit entry(uint16_t pid, const wchar_t *serial, const char *location, const char *path)
{
    vesk_unit u;
    memset(&u, 0, sizeof u);
    u.pid = pid;
    wcsncpy(u.serial, serial, UNIT_SERIAL_MAX - 1);
    strncpy(u.location, location, UNIT_LOCATION_MAX - 1);
    strncpy(u.path, path, UNIT_PATH_MAX - 1);
    u.interface = 0;
    return u;
}

const uint16_t APP = VESK_PID_APP;
const uint16_t BOOT = VESK_PID_BOOTLOADER;

// On USB ports.
const vesk_unit A_APP = entry(APP, L"A", "1-1", "/dev/hidraw1");
const vesk_unit A_BOOT = entry(BOOT, L"A", "1-1", "/dev/hidraw2");
const vesk_unit A_BOOT_OWN = entry(BOOT, L"BOOT", "1-1", "/dev/hidraw2"); // a bootloader with a fixed serial
const vesk_unit B_APP = entry(APP, L"B", "1-2", "/dev/hidraw3");
const vesk_unit C_APP_AT_1 = entry(APP, L"C", "1-1", "/dev/hidraw4"); // another board in A's port
// Off USB: a serial, or nothing, tells them.
const vesk_unit X_APP = entry(APP, L"X", "", "/dev/hidraw5");
const vesk_unit X_BOOT = entry(BOOT, L"X", "", "/dev/hidraw6");
const vesk_unit X_APP_AGAIN = entry(APP, L"X", "", "/dev/hidraw7");
const vesk_unit X_BOOT_OWN = entry(BOOT, L"X-BOOT", "", "/dev/hidraw6");
const vesk_unit Y_BOOT = entry(BOOT, L"Y", "", "/dev/hidraw8");
const vesk_unit Z_APP = entry(APP, L"Z", "", "/dev/hidraw9");

// One step: a look (with the serials it must seat and free), or the end of
// an upgrade (`finished` names the plug-in's number, `held` what the upgrade
// last held, `gone` that it left another unit at the port alone).
struct Step {
    std::vector<vesk_unit> bus;
    std::string plugged;   // serials of the new plug-ins, each followed by a space
    std::string unplugged; // serials of the freed seats, the same way
    int finished = 0;
    vesk_unit held = {};
    bool gone = false;
    bool taking = true;
};

Step look(const std::vector<vesk_unit> &bus, const std::string &plugged = "", const std::string &unplugged = "")
{
    Step s;
    s.bus = bus;
    s.plugged = plugged;
    s.unplugged = unplugged;
    return s;
}

Step finish(int id, const vesk_unit &held = {}, bool gone = false)
{
    Step s;
    s.finished = id;
    s.held = held;
    s.gone = gone;
    return s;
}

Step look_not_taking(const std::vector<vesk_unit> &bus)
{
    Step s = look(bus);
    s.taking = false;
    return s;
}

std::string serials(const std::vector<plugs::Seat> &seats)
{
    std::string text;
    for (const plugs::Seat &s : seats) {
        char narrow[UNIT_SERIAL_MAX];
        wcstombs(narrow, s.unit.serial, sizeof narrow);
        text += std::string(narrow) + " ";
    }
    return text;
}

struct Case {
    const char *name;
    std::vector<Step> steps;
};

TEST(StationSeats, EachUnitOncePerPlugIn)
{
    const Case cases[] = {
        { "a unit that stays attached is flashed once",
          { look({ A_APP }, "A "), finish(1), look({ A_APP }), look({ A_APP }) } },
        { "unplugged and plugged back in, it is flashed again",
          { look({ A_APP }, "A "), finish(1), look({}, "", "A "), look({ A_APP }, "A ") } },
        { "its own reboots are no plug-ins",
          { look({ A_APP }, "A "), look({}), look({ A_BOOT_OWN }), look({}), look({ A_APP }), finish(1),
            look({ A_APP }) } },
        { "a busy unit keeps its seat while it is away",
          { look({ A_BOOT }, "A "), look({}), look({}), finish(1), look({ A_APP }) } },
        { "a unit gone before its upgrade ended is new when it comes back",
          { look({ A_BOOT }, "A "), look({}), finish(1), look({}, "", "A "), look({ A_BOOT }, "A ") } },
        { "another board in the same port is new",
          { look({ A_APP }, "A "), finish(1), look({ C_APP_AT_1 }, "C ", "A ") } },
        { "after a fresh bootloader's upgrade, another board in its port is new",
          { look({ A_BOOT }, "A "), finish(1, A_APP), look({ C_APP_AT_1 }, "C ", "A ") } },
        { "a board that came to the port during an upgrade waits for it to end",
          { look({ A_APP }, "A "), look({ C_APP_AT_1 }), look({ C_APP_AT_1 }), finish(1, A_BOOT, true),
            look({ C_APP_AT_1 }, "C ") } },
        { "units side by side",
          { look({ A_APP, B_APP }, "A B "), finish(2), look({ A_BOOT, B_APP }), finish(1),
            look({ B_APP }, "", "A ") } },
        { "a stopping station takes no new unit", { look_not_taking({ A_APP }), look({ A_APP }, "A ") } },
        { "off USB, one serial is one unit on whatever node",
          { look({ X_APP }, "X "), look({ X_BOOT }), finish(1), look({ X_APP_AGAIN }), look({}, "", "X ") } },
        { "off USB, a bootloader with a serial of its own is taken for the missing unit",
          { look({ X_APP }, "X "), look({ X_BOOT_OWN }), look({ X_APP_AGAIN }), finish(1), look({ X_APP_AGAIN }) } },
        { "off USB, a unit in the other personality beside a present one is new",
          { look({ X_APP }, "X "), finish(1), look({ X_APP, Y_BOOT }, "Y ") } },
        { "off USB, a unit that no serial pairs waits while the seated one is missing",
          { look({ X_APP }, "X "), finish(1), look({ Y_BOOT }), look({ X_APP, Y_BOOT }, "Y ") } },
        { "off USB, another serial in the same personality is another unit",
          { look({ X_APP }, "X "), look({ Z_APP }, "Z ") } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plugs::Seats seats;
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &s = c.steps[i];
            if (s.finished) {
                seats.finished(s.finished, s.held, s.gone);
                continue;
            }
            plugs::Changes changes = seats.look(s.bus, s.taking);
            EXPECT_EQ(serials(changes.plugged), s.plugged);
            EXPECT_EQ(serials(changes.unplugged), s.unplugged);
        }
    }
}

TEST(StationSeats, PlugInsAreNumberedAndSeatedBusy)
{
    plugs::Seats seats;
    plugs::Changes first = seats.look({ A_APP, B_APP }, true);
    ASSERT_EQ(first.plugged.size(), 2u);
    EXPECT_EQ(first.plugged[0].id, 1);
    EXPECT_EQ(first.plugged[1].id, 2);
    EXPECT_TRUE(first.plugged[0].busy);
    seats.finished(1, A_APP, false);
    seats.look({ B_APP }, true);
    plugs::Changes again = seats.look({ A_APP, B_APP }, true);
    ASSERT_EQ(again.plugged.size(), 1u);
    EXPECT_EQ(again.plugged[0].id, 3);
    EXPECT_EQ(seats.seats().size(), 2u);
}

} // namespace
