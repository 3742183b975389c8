// Whose image vesk-flash is about to flash: the keys it trusts, and the
// plan for the image and the signature beside it (preflight.h), made once,
// on the very bytes that will be sent, before any Vesk is touched.
#ifndef VESK_FLASH_SIGNING_H
#define VESK_FLASH_SIGNING_H

#include <stdint.h>

#include <string>

#include "options.h"
#include "preflight.h"
#include "report.h"
#include "signature.h"

namespace signing {

// The exit status of a refused image or key file (EX_DATAERR of <sysexits.h>).
const int EXIT_REFUSED = 65;

// What the check found.
struct Image {
    sig_verdict verdict = {};
    bool allowed_unsigned = false; // refused, and let through by --allow-unsigned
    preflight_plan plan = {};      // the plan before any unit is known
};

// Reads the image file at o.file, refusing one larger than any image can
// be before a byte of it is read.  EX_OK with *image (free it) and *length
// set, else the exit status of a failure already reported.
int read_image(const options::Options &o, uint8_t **image, uint32_t *length);
// Gathers the trusted keys (the system's, the user's, --key) and makes the
// plan for image[0..length) and the signature beside o.file: every check
// that needs no unit.  EX_OK with *out filled, else the exit status of a
// refusal already reported.
int check(const options::Options &o, const uint8_t *image, uint32_t length, Image *out);
// The plan for one unit, from what it showed (preflight_check_unit); the
// reason for a refusal in *reason.
bool refused_for(const Image &image, const uint8_t *bytes, uint32_t length, const preflight_unit &unit,
                 bool allow_downgrade, preflight_plan *plan, std::string *reason);
// The image for a person: "signed, version 1.3.0 (key 3E14D50D1B984340)",
// "unsigned", or why it was let through unsigned.
std::string describe(const Image &image);
// Its fields for JSON and the journal: signed, key_id, signed_version and
// allowed_unsigned (null where not known).
void add_fields(const Image &image, report::Fields *f);
// Whether a trusted key signed the image.
bool is_signed(const Image &image);
// The version the Vesk must come back running (and must not be newer
// than before), or nullptr when the image names none or is not signed.
const char *signed_version(const Image *image);

} // namespace signing

#endif
