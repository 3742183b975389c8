// The signature file and public key readers against arbitrary text: every
// verdict is one of the results, its texts stay inside their room and are
// printable, and nothing is accepted that the trusted key did not sign.
//
// Input: the whole text, read as a signature file over the signed test
// image against the test key, and as a public key file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "signature.h"
#include "signature_vectors.h"

using fuzz::require;

namespace {

sig_key trusted;
std::vector<uint8_t> image;

// NUL-terminated inside `cap`, with no control character before the NUL.
void require_clean(const char *text, size_t cap, const char *what)
{
    const char *nul = (const char *)memchr(text, '\0', cap);
    require(nul != nullptr, what);
    for (const char *c = text; c < nul; c++)
        require((uint8_t)*c >= 0x20 && *c != 0x7F, what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    require(sig_parse_public_key(vectors::PUB, sizeof vectors::PUB - 1, &trusted) == 0, "the test key");
    image = vectors::signature_image();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is seen;
    // an empty file is still a file, never "no signature".
    std::vector<char> copy(data, data + size);
    const char *text = size ? copy.data() : "";
    sig_verdict v;
    int rc = sig_check(&trusted, 1, image.data(), image.size(), text, size, &v);
    require(rc == v.result, "result and verdict differ");
    require(rc == SIG_ACCEPTED || rc == SIG_BAD_SIGNATURE || rc == SIG_UNKNOWN_KEY || rc == SIG_WRONG_PRODUCT ||
                rc == SIG_MALFORMED,
            "sig_check result");
    require(v.detail != nullptr && (rc == SIG_MALFORMED) == (v.detail[0] != '\0'), "detail");
    require_clean(v.key_id, sizeof v.key_id, "key id");
    require_clean(v.version, sizeof v.version, "version");
    require_clean(v.product, sizeof v.product, "product");
    require(v.key_id[0] == '\0' || strlen(v.key_id) == SIG_KEY_ID_HEX - 1, "key id length");
    if (rc == SIG_ACCEPTED) {
        // Only the signed comment can say this, whatever else the file holds.
        require(strcmp(v.product, "vesk") == 0 && strcmp(v.key_id, vectors::KEY_ID) == 0, "accepted");
    }

    sig_file sig;
    const char *detail = "";
    int parsed = sig_parse(text, size, &sig, &detail);
    require(parsed == 0 || parsed == SIG_MALFORMED, "sig_parse result");
    if (parsed == 0)
        require(sig.comment_len <= SIG_COMMENT_MAX &&
                    (sig.algorithm == SIG_ALG_HASHED || sig.algorithm == SIG_ALG_LEGACY),
                "parsed signature");

    sig_key key;
    int key_rc = sig_parse_public_key(text, size, &key);
    require(key_rc == 0 || key_rc == SIG_MALFORMED, "sig_parse_public_key result");
    return 0;
}
