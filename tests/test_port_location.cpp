// The name of a USB port from what Windows records of the USB device, and
// the steps from a HID interface path up to that device, on recorded
// strings: the same on every system, since no device is asked.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "port.h"
#include "usb_dev.h"

namespace {

// Location paths as Windows gives them: each string ended by a NUL, the
// list by an empty one.
std::vector<wchar_t> multi(const std::vector<std::wstring> &paths)
{
    // Builds the double-terminated form: two paths "a" and "b" become a, NUL, b, NUL, NUL. With no
    // paths the result is a single NUL, so data() is still valid and size() is 1.
    std::vector<wchar_t> v;
    for (const std::wstring &p : paths) {
        v.insert(v.end(), p.begin(), p.end());
        v.push_back(0);
    }
    v.push_back(0);
    return v;
}

const wchar_t ROOT_PORT[] = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
const wchar_t ONE_HUB[] = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)";
// Describes a port through ACPI names alone. It has no USB element, so the rows use it to show
// that such a path is passed over and the next path, or the hub information, is used instead.
const wchar_t ACPI_ROOT_PORT[] = L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS03)";
const wchar_t HUB_INFO[] = L"Port_#0002.Hub_#0003";

// One recorded device and the name expected for it. An empty `port` stands for refusal, which the
// tests read as return value -1 and an empty output string.
struct Row {
    const char *name;
    std::vector<std::wstring> paths; // empty: none
    const wchar_t *info;             // NULL: none
    const char *port;                // "": refused
};

// A good name is the controller, a dash, then the port numbers joined by dots. PCI(1400) is split
// into two hex bytes, 14 and 00, written "14.0", so ONE_HUB gives "14.0-3.2". Bridges on the way
// add parts joined by slashes. A root bridge other than 0 is put in front as "1:", and a root hub
// other than 0 adds "-r1", so that two different ports do not share a name.
const Row ROWS[] = {
    { "root hub port", { ROOT_PORT }, nullptr, "14.0-3" },
    { "behind one hub", { ONE_HUB }, nullptr, "14.0-3.2" },
    { "behind two hubs", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)#USB(4)" }, nullptr, "14.0-3.2.4" },
    { "five hubs deep",
      { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)#USB(3)#USB(4)#USB(5)#USB(7)" },
      nullptr,
      "14.0-1.2.3.4.5.7" },
    { "with its ACPI path after it", { ROOT_PORT, ACPI_ROOT_PORT }, nullptr, "14.0-3" },
    { "ACPI path first, which names no USB port", { ACPI_ROOT_PORT, ROOT_PORT }, nullptr, "14.0-3" },
    { "controller behind a PCI bridge",
      { L"PCIROOT(0)#PCI(1C04)#PCI(0000)#USBROOT(0)#USB(1)#USB(2)" },
      nullptr,
      "1c.4/0.0-1.2" },
    { "Thunderbolt dock",
      { L"PCIROOT(0)#PCI(0701)#PCI(0000)#PCI(0200)#PCI(0000)#USBROOT(0)#USB(2)#USB(1)#USB(4)" },
      nullptr,
      "7.1/0.0/2.0/0.0-2.1.4" },
    { "second root bridge", { L"PCIROOT(1)#PCI(0300)#USBROOT(0)#USB(4)" }, nullptr, "1:3.0-4" },
    { "USB4 root", { L"PCIROOT(0)#PCI(0D00)#USB4ROOT(0)#USB(1)#USB(3)" }, nullptr, "d.0-usb4-1.3" },
    { "USB4 host beside the USB root, same ports",
      { L"PCIROOT(0)#PCI(0D00)#USBROOT(0)#USB(1)#USB(3)" },
      nullptr,
      "d.0-1.3" },
    { "second root hub", { L"PCIROOT(0)#PCI(1400)#USBROOT(1)#USB(2)" }, nullptr, "14.0-r1-2" },
    { "controller named by ACPI", { L"ACPI(_SB_)#ACPI(USB0)#USBROOT(0)#USB(2)" }, nullptr, "_sb/usb0-2" },
    { "port numbers past 9", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(17)#USB(10)" }, nullptr, "14.0-17.10" },
    { "location information only", {}, HUB_INFO, "hub3.port2" },
    { "paths win over information", { ONE_HUB }, HUB_INFO, "14.0-3.2" },
    { "information when no path names a port", { ACPI_ROOT_PORT }, HUB_INFO, "hub3.port2" },
    // Refused: a part not known, or missing.
    { "nothing", {}, nullptr, "" },
    { "empty strings", { L"" }, L"", "" },
    { "no port", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)" }, nullptr, "" },
    { "no controller", { L"USBROOT(0)#USB(1)" }, nullptr, "" },
    { "no root hub", { L"PCIROOT(0)#PCI(1400)#USB(3)" }, nullptr, "" },
    { "port 0", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0)" }, nullptr, "" },
    { "a USB interface's path", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USBMI(0)" }, nullptr, "" },
    { "short PCI address", { L"PCIROOT(0)#PCI(14)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "PCI address not hex", { L"PCIROOT(0)#PCI(14G0)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "port not decimal", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(A)" }, nullptr, "" },
    { "port number too long", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(99999999999999999999)" }, nullptr, "" },
    { "empty element", { L"PCIROOT(0)##PCI(1400)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "trailing separator", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#" }, nullptr, "" },
    { "unclosed element", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1" }, nullptr, "" },
    { "second PCI root", { L"PCIROOT(0)#PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "root bridge after the controller", { L"PCI(1400)#PCIROOT(0)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "second root hub in the chain", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USBROOT(0)#USB(2)" }, nullptr, "" },
    { "lower case names", { L"pciroot(0)#pci(1400)#usbroot(0)#usb(3)" }, nullptr, "" },
    { "ACPI name too long", { L"ACPI(_SB_X)#USBROOT(0)#USB(2)" }, nullptr, "" },
    { "ACPI name all padding", { L"ACPI(____)#USBROOT(0)#USB(2)" }, nullptr, "" },
    { "ACPI name with a separator", { L"ACPI(A/B)#USBROOT(0)#USB(2)" }, nullptr, "" },
    { "unknown element", { L"PCIROOT(0)#PCI(1400)#SD(1)#USBROOT(0)#USB(1)" }, nullptr, "" },
    { "letters beyond ASCII", { L"PCIROOT(0)#PCI(14\u0660\u0660)#USBROOT(0)#USB(\uff13)" }, nullptr, "" },
    { "controls", { L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)\n#USB(2)" }, nullptr, "" },
    { "too long for a name",
      { L"PCIROOT(0)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#PCI(1F07)#"
        L"PCI(1F07)#PCI(1F07)#PCI(1F07)#USBROOT(0)#USB(12)#USB(13)#USB(14)" },
      nullptr,
      "" },
    { "information with port 0", {}, L"Port_#0000.Hub_#0003", "" },
    { "information with hub 0", {}, L"Port_#0002.Hub_#0000", "" },
    { "information of short numbers", {}, L"Port_#2.Hub_#3", "" },
    { "information with more after it", {}, L"Port_#0002.Hub_#0003x", "" },
    { "information of another bus", {}, L"0000.0014.0000.001.003.000.000.000.000", "" },
    { "information in lower case", {}, L"port_#0002.hub_#0003", "" },
};

// Runs each row whole and compares both the return value and the text, since a refusal has to
// leave an empty string as well as return -1.
TEST(PortName, FromRecordedLocations)
{
    for (const Row &row : ROWS) {
        SCOPED_TRACE(row.name);
        std::vector<wchar_t> paths = multi(row.paths);
        char out[UNIT_LOCATION_MAX];
        // Filled with x so that an output left unwritten or unterminated cannot pass for an empty
        // string.
        memset(out, 'x', sizeof out);
        // Without paths the pointer is null while the length passed is still 1, the lone NUL from
        // multi, so a null list must count as no list whatever its length. The information is
        // passed here with its terminator counted.
        int rc = port_name_of_locations(row.paths.empty() ? nullptr : paths.data(), paths.size(), row.info,
                                        row.info ? wcslen(row.info) + 1 : 0, out, sizeof out);
        EXPECT_EQ(rc, row.port[0] ? 0 : -1);
        EXPECT_STREQ(out, row.port);
    }
}

// Every good row, with each of its texts cut at every length and given
// without a terminator: a name of that shorter path or none, never a read
// past the end; and each output too short refused, never cut.
TEST(PortName, CutInputAndShortOutput)
{
    for (const Row &row : ROWS) {
        // Refused rows have no name to cut short, so only rows with a name go on.
        if (!row.port[0])
            continue;
        SCOPED_TRACE(row.name);
        std::vector<wchar_t> paths = multi(row.paths);
        for (size_t n = 0; n < paths.size(); n++) {
            // Holds exactly n characters, with nothing after the cut that belongs to the path, so
            // the length passed is the only thing that can stop the reading.
            std::vector<wchar_t> cut(paths.begin(), paths.begin() + (long)n);
            char out[UNIT_LOCATION_MAX];
            memset(out, 'x', sizeof out);
            int rc = port_name_of_locations(cut.data(), cut.size(), nullptr, 0, out, sizeof out);
            // Checked before the string comparison, which would run past the buffer if no
            // terminator had been written.
            ASSERT_LT(strnlen(out, sizeof out), sizeof out) << "cut at " << n;
            // Success is allowed here because a cut can leave a complete shorter path: ONE_HUB cut
            // right after "#USB(3)" is the text of ROOT_PORT. Only a refusal has a fixed result,
            // the empty string.
            if (rc != 0) {
                EXPECT_STREQ(out, "") << "cut at " << n;
            }
        }
        if (row.info) {
            size_t len = wcslen(row.info);
            // Unlike a path, the hub information has no valid shorter form. Its numbers have four
            // digits, so even "Port_#0002.Hub_#000" must be refused, and so must the empty text at
            // n = 0.
            for (size_t n = 0; n < len; n++) {
                std::vector<wchar_t> cut(row.info, row.info + n);
                char out[UNIT_LOCATION_MAX] = "x";
                EXPECT_EQ(port_name_of_locations(nullptr, 0, cut.data(), cut.size(), out, sizeof out), -1);
                EXPECT_STREQ(out, "");
            }
        }
        // Counts the terminator. "14.0-3" has 6 characters and needs 7, so rooms of 1 to 6 are
        // tried, and the room of 6 would hold the letters but not the NUL.
        size_t need = strlen(row.port) + 1;
        for (size_t cap = 1; cap < need; cap++) {
            std::vector<char> out(cap, 'x');
            // The information comes without its terminator this time, while the test above counts
            // it; both lengths have to be understood.
            EXPECT_EQ(port_name_of_locations(paths.data(), paths.size(), row.info, row.info ? wcslen(row.info) : 0,
                                             out.data(), cap),
                      -1)
                << "room for " << cap;
            // Even a refusal for lack of room must leave a terminated, empty string, so a caller
            // that prints the output shows nothing rather than half a port name.
            EXPECT_EQ(out[0], 0) << "room for " << cap;
        }
        // With a room of 0 there is no place even for the terminator, so the byte must keep its x.
        char none[1] = { 'x' };
        EXPECT_EQ(port_name_of_locations(paths.data(), paths.size(), nullptr, 0, none, 0), -1);
        EXPECT_EQ(none[0], 'x') << "no room, nothing written";
    }
}

// Turns an interface path into a device instance ID: the prefix goes, the class in braces and
// whatever follows it go, and each # between the parts becomes a backslash. Exactly three parts
// have to remain, and the case of the letters is kept. Thus HID#VID_20A0&PID_0008#7&1&0&0000
// between prefix and class becomes the same text with two backslashes.
TEST(PortName, InstanceOfInterfacePath)
{
    const struct {
        const char *name;
        const wchar_t *path;
        const wchar_t *id; // "": refused
    } rows[] = {
        { "interface of a composite device",
          L"\\\\?\\HID#VID_20A0&PID_0008&MI_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          L"HID\\VID_20A0&PID_0008&MI_00\\7&1a2b3c4d&0&0000" },
        { "lower case, as hidapi gives it",
          L"\\\\?\\hid#vid_20a0&pid_0007#6&2f1e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          L"hid\\vid_20a0&pid_0007\\6&2f1e&0&0000" },
        { "with a reference string",
          L"\\\\?\\HID#VID_20A0&PID_0008#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}\\kbd",
          L"HID\\VID_20A0&PID_0008\\7&1&0&0000" },
        { "empty", L"", L"" },
        { "no prefix", L"HID#VID_20A0&PID_0008#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", L"" },
        { "a libusb path", L"3-1.4:1.0", L"" },
        { "the simulator's path", L"vesk-sim/0/app/0", L"" },
        { "no class", L"\\\\?\\HID#VID_20A0&PID_0008#7&1&0&0000", L"" },
        { "two parts only", L"\\\\?\\HID#VID_20A0&PID_0008#{4d1e55b2-f16f-11cf-88cb-001111000030}", L"" },
        { "empty part", L"\\\\?\\HID##7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", L"" },
        { "four parts", L"\\\\?\\HID#VID_20A0&PID_0008#7&1#0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", L"" },
        { "a backslash inside", L"\\\\?\\HID#VID_20A0\\PID_0008#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          L"" },
        { "prefix alone", L"\\\\?\\", L"" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        wchar_t out[PORT_INSTANCE_ID_MAX];
        // Marks the whole buffer, so the comparison with an empty ID proves that a refusal wrote a
        // terminator at the start.
        wmemset(out, L'x', PORT_INSTANCE_ID_MAX);
        EXPECT_EQ(port_instance_of_interface(row.path, out, PORT_INSTANCE_ID_MAX), row.id[0] ? 0 : -1);
        EXPECT_EQ(std::wstring(out), std::wstring(row.id));
        // Every shorter room is refused, never cut.
        for (size_t cap = 1; row.id[0] && cap <= wcslen(row.id); cap++) {
            std::vector<wchar_t> small(cap, L'x');
            EXPECT_EQ(port_instance_of_interface(row.path, small.data(), cap), -1) << "room for " << cap;
            EXPECT_EQ(small[0], 0) << "room for " << cap;
        }
    }
    // Well formed apart from its length: three parts, prefix and class are all there, so only the
    // missing room can refuse it.
    std::wstring huge = L"\\\\?\\HID#VID_20A0&PID_0008#" + std::wstring(4 * PORT_INSTANCE_ID_MAX, L'7') +
        L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    wchar_t out[PORT_INSTANCE_ID_MAX];
    EXPECT_EQ(port_instance_of_interface(huge.c_str(), out, PORT_INSTANCE_ID_MAX), -1) << "too long";
    EXPECT_EQ(port_instance_of_interface(nullptr, out, PORT_INSTANCE_ID_MAX), -1);
}

// Only the HID device's own USB device, or an interface of it, leads on.
TEST(PortName, UsbNodeAboveHidDevice)
{
    // An interface of a composite device. Its USB parent may be the device itself, which has no MI
    // part, or the interface node with MI_00, and the rows cover both.
    const wchar_t *hid = L"HID\\VID_20A0&PID_0008&MI_00\\7&1a2b3c4d&0&0000";
    // A node counts only when it is on the USB bus, carries the same VID and PID as the HID device
    // and has an instance part. Letter case makes no difference to the match. A COL part in the
    // HID name, which numbers a collection, is ignored when the interface is compared. All else is
    // PORT_NODE_OTHER, including hubs and the HID device itself.
    const struct {
        const char *name;
        const wchar_t *hid;
        const wchar_t *node;
        int kind;
    } rows[] = {
        { "its USB device", hid, L"USB\\VID_20A0&PID_0008\\VK0001", PORT_NODE_USB_DEVICE },
        { "its USB device, lower case", L"hid\\vid_20a0&pid_0008\\7&1&0&0000", L"USB\\VID_20A0&PID_0008\\5&1&0&3",
          PORT_NODE_USB_DEVICE },
        { "an interface of it", hid, L"USB\\VID_20A0&PID_0008&MI_00\\6&2c&0&0000", PORT_NODE_USB_INTERFACE },
        { "a collection of a HID device", L"HID\\VID_20A0&PID_0008&MI_00&COL01\\8&1&0&0000",
          L"USB\\VID_20A0&PID_0008&MI_00\\7&1&0&0000", PORT_NODE_USB_INTERFACE },
        { "another USB device", hid, L"USB\\VID_8087&PID_0026\\5&1&0&14", PORT_NODE_OTHER },
        { "a hub", hid, L"USB\\ROOT_HUB30\\4&1&0&0", PORT_NODE_OTHER },
        { "wine's own bus", hid, L"WINEBUS\\VID_20A0&PID_0008&MI_00\\0&0000", PORT_NODE_OTHER },
        { "Bluetooth", L"HID\\{00001124-0000-1000-8000-00805f9b34fb}_VID&000205ac_PID&0255\\9&1&0&0000",
          L"BTHENUM\\{00001124-0000-1000-8000-00805f9b34fb}_VID&000205ac_PID&0255\\8&1&0", PORT_NODE_OTHER },
        { "the root", hid, L"HTREE\\ROOT\\0", PORT_NODE_OTHER },
        { "the HID device itself", hid, hid, PORT_NODE_OTHER },
        { "something after the interface", hid, L"USB\\VID_20A0&PID_0008&MI_00&X\\6&2c", PORT_NODE_OTHER },
        { "no instance part", hid, L"USB\\VID_20A0&PID_0008", PORT_NODE_OTHER },
        { "empty", hid, L"", PORT_NODE_OTHER },
        { "not a HID device", L"USB\\VID_20A0&PID_0008\\VK0001", L"USB\\VID_20A0&PID_0008\\VK0001", PORT_NODE_OTHER },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(port_usb_node_kind(row.hid, row.node), row.kind);
    }
    // The VID and PID match `hid`, so without a limit on length this would count as its USB
    // device. The instance part alone already fills PORT_INSTANCE_ID_MAX characters.
    std::wstring too_long = L"USB\\VID_20A0&PID_0008\\" + std::wstring(PORT_INSTANCE_ID_MAX, L'7');
    EXPECT_EQ(port_usb_node_kind(hid, too_long.c_str()), PORT_NODE_OTHER);
    EXPECT_EQ(port_usb_node_kind(too_long.c_str(), hid), PORT_NODE_OTHER);
    // A null ID is answered like a foreign node, not dereferenced.
    EXPECT_EQ(port_usb_node_kind(nullptr, hid), PORT_NODE_OTHER);
}

} // namespace
