// The upgrade against a bootloader whose "mem" answer is arbitrary: the
// geometry checks, the chunking and every refusal path after them, on the
// simulated device and a clock that makes the reboot waits instant.
//
// Input: byte 0 picks the image file (bits 0-2) and a fault of the device
// later in the sequence (bits 3-5); the rest is the whole "mem" answer.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "discovery.h"
#include "fake_clock.h"
#include "fuzz_common.h"
#include "upgrade.h"
#include "vesk_sim.h"

using fuzz::require;

namespace {

const int64_t CLOCK_START_US = 1700000000LL * 1000000;
const int64_t CLOCK_STEP_US = 50000; // every reading moves on 50 ms: waits end after a few dozen
// Whole pages of the simulated flash, one and several chunks, a size that
// is no multiple of anything useful, a page too large for one request, empty.
const size_t IMAGE_SIZES[] = { 384, 1024, 640, 0, 1, 128, 510, 4096 };
const size_t N_IMAGES = sizeof IMAGE_SIZES / sizeof IMAGE_SIZES[0];

std::string image_paths[N_IMAGES];

// What goes wrong after the geometry, so that the later refusals meet
// whatever the answer made of the upgrade.
void arm_fault(int which)
{
    switch (which) {
    case 1:
        vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1);
        break;
    case 2:
        vesk_sim_fault_refuse(VESK_REQ_FLASH_WRITE, 2, -22);
        break;
    case 3:
        vesk_sim_fault_refuse(VESK_REQ_RESET, 1, -1);
        break;
    case 4:
        vesk_sim_fault_silent(VESK_REQ_RESET, 1);
        break;
    case 5:
        vesk_sim_fault_silent(VESK_REQ_DONE, 1);
        break;
    case 6:
        vesk_sim_fault_oversize(VESK_REQ_FLASH_WRITE, 1);
        break;
    case 7:
        vesk_sim_fault_drop_after(4);
        break;
    default:
        break;
    }
}

struct progress_seen {
    int last;
    int calls;
};

void progress(int32_t percent, void *context)
{
    progress_seen *seen = static_cast<progress_seen *>(context);
    require(percent >= 0 && percent <= 100, "progress outside 0..100");
    require(percent >= seen->last, "progress went back");
    seen->last = percent;
    seen->calls++;
}

void remove_images()
{
    for (const std::string &path : image_paths)
        if (!path.empty())
            unlink(path.c_str());
}

std::string write_image(size_t size)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vesk-fuzz-image-XXXXXX";
    int fd = mkstemp(&path[0]);
    require(fd >= 0, "mkstemp");
    for (size_t i = 0; i < size; i++) {
        uint8_t b = (uint8_t)(i * 13 + 5);
        require(write(fd, &b, 1) == 1, "write image");
    }
    close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    for (size_t i = 0; i < N_IMAGES; i++)
        image_paths[i] = write_image(IMAGE_SIZES[i]);
    atexit(remove_images);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string &path = image_paths[data[0] % N_IMAGES];
    int fault = (data[0] >> 3) & 7;
    size_t answer_len = size - 1 > VESK_SIM_ANSWER_MAX ? VESK_SIM_ANSWER_MAX : size - 1;

    vesk_sim_reset();
    fake_clock::set(CLOCK_START_US, CLOCK_STEP_US);
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    require(vesk_sim_fault_answer(VESK_REQ_MEM, 1, data + 1, answer_len) == 0, "answer refused");
    arm_fault(fault);

    usb_dev *dev = usb_init();
    require(dev != nullptr && dev->mode == MODE_BOOTLOADER, "bootloader not found");
    progress_seen seen = { 0, 0 };
    int rc = firmware_upgrade(dev, path.c_str(), &seen, progress);
    require(rc == 0 || rc == -1, "firmware_upgrade result");
    if (rc == 0) {
        require(seen.last == 100 && vesk_sim_done_count() == 1, "success without the whole sequence");
        // Only the refused second write can miss: small images have one write.
        require(fault == 0 || fault == 2, "success despite a fault");
    }
    require(vesk_sim_open_handles() == 0, "a handle was left open");
    return 0;
}
