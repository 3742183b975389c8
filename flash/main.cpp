// vesk-flash: flashes a firmware image into a Vesk from the command line.
//
// Everything it prints comes from the device side, apart from one closing
// line that says how the run ended.  Exit codes follow <sysexits.h>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>

#include <hidapi/hidapi.h>

#include "discovery.h"
#include "log.h"
#include "program_lock.h"
#include "unit.h"
#include "upgrade.h"

namespace {

const char *const PROGRAM = "vesk-flash";
const char *const VERSION = VESK_VERSION;

void usage(FILE *to)
{
    fprintf(to,
            "Usage: %s FILE\n"
            "Flash the firmware image FILE into an attached Vesk, in either of its modes.\n"
            "\n"
            "  --help     show this help and exit\n"
            "  --version  show the version and exit\n"
            "\n"
            "Exit status:\n"
            "  0   the device runs the new firmware\n"
            "  64  usage error, or several Vesks attached\n"
            "  66  the image file cannot be read\n"
            "  69  no Vesk found, or it could not be opened\n"
            "  74  the upgrade failed\n"
            "  75  another program is using the Vesk; try again once it is done\n",
            PROGRAM);
}

void quiet_progress(int32_t, void *)
{
}

// How many Vesk units the bus holds; flashing one among several would be a
// guess at which one the user meant.
int units_attached(void)
{
    hid_init();
    struct hid_device_info *list = hid_enumerate(0, 0);
    int units = unit_census(list);
    hid_free_enumeration(list);
    return units;
}

int flash(const char *path, const uint8_t *image, uint32_t length)
{
    if (units_attached() > 1) {
        fprintf(stderr, "%s: several Vesk devices are attached; leave only the one to upgrade\n", PROGRAM);
        return EX_USAGE;
    }
    usb_dev *dev = usb_init();
    if (!dev) {
        fprintf(stderr,
                "%s: no Vesk could be opened: check that it is attached, and that you may open its "
                "/dev/hidraw node (install the udev rule, or run as root)\n",
                PROGRAM);
        return EX_UNAVAILABLE;
    }
    if (firmware_upgrade_image(dev, image, length, nullptr, quiet_progress) < 0) {
        fprintf(stderr, "%s: upgrade failed; the messages above say where\n", PROGRAM);
        return EX_IOERR;
    }
    printf("%s: %s flashed; the device runs it\n", PROGRAM, path);
    return EX_OK;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return EX_OK;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s %s\n", PROGRAM, VERSION);
        return EX_OK;
    }
    if (argc != 2 || argv[1][0] == '\0' || (argv[1][0] == '-' && argv[1][1] == '-')) {
        usage(stderr);
        return EX_USAGE;
    }
    const char *path = argv[1];
    // Read once, before the device is touched: a bad file never reboots it,
    // and the bytes flashed are the bytes checked.
    uint8_t *image = nullptr;
    long length = file_to_buf(path, &image, "rb");
    if (length < 0) {
        fprintf(stderr, "%s: cannot read the image file %s\n", PROGRAM, path);
        return EX_NOINPUT;
    }
    int lock = program_lock_take();
    if (lock == LOCK_BUSY) {
        fprintf(stderr, "%s: another program is using the Vesk; close it, or wait for it to finish, and try again\n",
                PROGRAM);
        free(image);
        return EX_TEMPFAIL;
    }
    if (lock == LOCK_NO_PLACE)
        fprintf(stderr,
                "%s: warning: no lock file could be made in %s or $XDG_RUNTIME_DIR; nothing keeps other "
                "programs off the Vesk\n",
                PROGRAM, PROGRAM_LOCK_DIR);
    int status = flash(path, image, (uint32_t)length);
    program_lock_release(lock);
    free(image);
    return status;
}
