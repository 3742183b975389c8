// A signer of the tests' own in minisign's format, on libsodium: trusted
// comments the tool would not write, and images of any size for the
// benchmarks, without a minisign at run time.
#ifndef VESK_TEST_SIGNER_H
#define VESK_TEST_SIGNER_H

#include <sodium.h>
#include <string.h>

#include <string>
#include <vector>

#include "signature.h"

struct test_signer {
    static const size_t ALG_AND_ID = 2 + SIG_KEY_ID_LEN;
    uint8_t public_key[crypto_sign_PUBLICKEYBYTES] = {}, secret_key[crypto_sign_SECRETKEYBYTES] = {};
    uint8_t id[SIG_KEY_ID_LEN] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    bool ready;

    test_signer()
        : ready(sodium_init() >= 0 && crypto_sign_keypair(public_key, secret_key) == 0)
    {
    }

    sig_key key() const
    {
        sig_key k;
        memcpy(k.id, id, sizeof id);
        memcpy(k.public_key, public_key, sizeof public_key);
        return k;
    }

    // A signature file over the image's BLAKE2b-512 hash ("ED"), or over
    // the image itself (`legacy`, "Ed").
    std::string sign(const std::vector<uint8_t> &image, const std::string &comment, bool legacy = false) const
    {
        uint8_t hash[crypto_generichash_BYTES_MAX], line[ALG_AND_ID + SIG_BYTES];
        crypto_generichash(hash, sizeof hash, image.data(), image.size(), nullptr, 0);
        line[0] = 'E';
        line[1] = legacy ? 'd' : 'D';
        memcpy(line + 2, id, sizeof id);
        if (legacy)
            crypto_sign_detached(line + ALG_AND_ID, nullptr, image.data(), image.size(), secret_key);
        else
            crypto_sign_detached(line + ALG_AND_ID, nullptr, hash, sizeof hash, secret_key);
        std::string global(reinterpret_cast<const char *>(line + ALG_AND_ID), SIG_BYTES);
        global += comment;
        uint8_t global_sig[SIG_BYTES];
        crypto_sign_detached(global_sig, nullptr, reinterpret_cast<const uint8_t *>(global.data()), global.size(),
                             secret_key);
        return "untrusted comment: test\n" + base64(line, sizeof line) + "\ntrusted comment: " + comment + "\n" +
            base64(global_sig, sizeof global_sig) + "\n";
    }

    static std::string base64(const uint8_t *bytes, size_t n)
    {
        std::vector<char> b64(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL));
        return sodium_bin2base64(b64.data(), b64.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    }
};

#endif
