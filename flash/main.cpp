// vesk-flash: flashes a firmware image into a Vesk from the command line.
//
// Everything it prints comes from the device side, apart from one closing
// line that says how the run ended.  Exit codes follow <sysexits.h>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>

#include "log.h"
#include "upgrade.h"
#include "usb_device.h"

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
            "  64  usage error\n"
            "  66  the image file cannot be read\n"
            "  69  no Vesk found, or it could not be opened\n"
            "  74  the upgrade failed\n",
            PROGRAM);
}

void quiet_progress(int32_t, void *)
{
}

// Reads the image once up front, so that a bad file is reported before the
// device is touched, let alone rebooted.
bool image_readable(const char *path)
{
    uint8_t *image = nullptr;
    long n = file_to_buf(path, &image, "rb");
    free(image);
    return n >= 0;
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
    if (!image_readable(path)) {
        fprintf(stderr, "%s: cannot read the image file %s\n", PROGRAM, path);
        return EX_NOINPUT;
    }
    usb_dev *dev = usb_init();
    if (!dev) {
        fprintf(stderr,
                "%s: no Vesk could be opened: check that it is attached, and that you may open its "
                "/dev/hidraw node (install the udev rule, or run as root)\n",
                PROGRAM);
        return EX_UNAVAILABLE;
    }
    int rc = firmware_upgrade(dev, path, nullptr, quiet_progress);
    if (rc == UPGRADE_ERR_FILE) {
        fprintf(stderr, "%s: cannot read the image file %s\n", PROGRAM, path);
        return EX_NOINPUT;
    }
    if (rc < 0) {
        fprintf(stderr, "%s: upgrade failed; the messages above say where\n", PROGRAM);
        return EX_IOERR;
    }
    printf("%s: %s flashed; the device runs it\n", PROGRAM, path);
    return EX_OK;
}
