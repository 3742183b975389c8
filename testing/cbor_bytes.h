// CBOR written out by hand for tests: short texts and concatenation, so a
// test states the exact bytes a device sends or expects.
#ifndef VESK_CBOR_BYTES_H
#define VESK_CBOR_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cbor_bytes {

using Bytes = std::vector<uint8_t>;

// A text item of fewer than 256 bytes, head in its shortest form.
inline Bytes text(const std::string &s)
{
    Bytes b;
    if (s.size() < 24) {
        b.push_back((uint8_t)(0x60 | s.size()));
    } else {
        b.push_back(0x78);
        b.push_back((uint8_t)s.size());
    }
    for (char c : s)
        b.push_back((uint8_t)c);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace cbor_bytes

#endif
