// Whose image vesk-flash is about to flash: the keys it trusts, and the
// verdict on the image and the signature beside it, taken once, on the
// very bytes that will be sent, before any Vesk is touched.
#ifndef VESK_FLASH_SIGNING_H
#define VESK_FLASH_SIGNING_H

#include <stdint.h>

#include <string>

#include "options.h"
#include "report.h"
#include "signature.h"

namespace signing {

// The exit status of a refused image or key file (EX_DATAERR of <sysexits.h>).
const int EXIT_REFUSED = 65;

// What the check found.
struct Image {
    sig_verdict verdict = {};
    bool allowed_unsigned = false; // refused, and let through by --allow-unsigned
};

// Gathers the trusted keys (the system's, the user's, --key) and checks
// image[0..length) against the signature beside o.file.  EX_OK with *out
// filled, else the exit status of a refusal already reported.
int check(const options::Options &o, const uint8_t *image, uint32_t length, Image *out);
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
