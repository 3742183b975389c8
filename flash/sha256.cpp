// SHA-256 (FIPS 180-4), one block of 64 bytes at a time: small enough to
// carry, so that the flasher needs no cryptographic library for a digest.
#include "sha256.h"

namespace sha256 {
namespace {

// Holds one digest in progress: bytes collect in block_, each full block is folded into state_,
// and hex() pads what is left. hex() changes the state it reads, so an object gives one digest
// only.
class Sha256 {
public:
    void add(const uint8_t *data, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            block_[used_++] = data[i];
            if (used_ == sizeof block_)
                compress();
        }
        // Padding fed through here is counted too, which is why hex() copies the count first.
        bits_ += (uint64_t)n * 8;
    }

    std::string hex()
    {
        uint64_t bits = bits_;
        uint8_t pad = 0x80;
        add(&pad, 1);
        pad = 0;
        // Stops at byte 56, leaving eight for the length. With 60 bytes pending, 0x80 makes 61,
        // three zeros fill and compress that block, and 56 more go into the next.
        while (used_ != sizeof block_ - 8)
            add(&pad, 1);
        // Most significant byte first, written past add(), so the full block needs its own
        // compress() below.
        for (int i = 7; i >= 0; i--)
            block_[used_++] = (uint8_t)(bits >> (i * 8));
        compress();
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // Taking the top four bits first keeps leading zeros, so the eight words always give 64
        // digits.
        for (uint32_t word : state_)
            for (int i = 28; i >= 0; i -= 4)
                out += digits[(word >> i) & 0xF];
        return out;
    }

private:
    // n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
    static uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress()
    {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };
        uint32_t w[64];
        // Assembled big-endian whatever the host's byte order.
        for (int i = 0; i < 16; i++)
            w[i] = (uint32_t)block_[i * 4] << 24 | (uint32_t)block_[i * 4 + 1] << 16 |
                (uint32_t)block_[i * 4 + 2] << 8 | block_[i * 4 + 3];
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        for (int i = 0; i < 8; i++)
            v[i] = state_[i];
        for (int i = 0; i < 64; i++) {
            uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
            uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
            uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
            uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            uint32_t t2 = s0 + majority;
            // Runs downwards so that each word is copied before it is overwritten; v[4] then holds
            // the old v[3], to which t1 is added.
            for (int j = 7; j > 0; j--)
                v[j] = v[j - 1];
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; i++)
            state_[i] += v[i];
        // Old bytes stay in block_, but all 64 are overwritten before the next compress().
        used_ = 0;
    }

    uint32_t state_[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    uint8_t block_[64] = {};
    size_t used_ = 0;
    uint64_t bits_ = 0;
};

} // namespace

std::string hex(const uint8_t *data, size_t n)
{
    Sha256 h;
    h.add(data, n);
    return h.hex();
}

} // namespace sha256
