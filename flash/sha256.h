// SHA-256 of a firmware image, for the station's record of what it
// flashed: the file's own digest, which `sha256sum` shows too.
#ifndef VESK_FLASH_SHA256_H
#define VESK_FLASH_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sha256 {

// SHA-256 of data[0..n), as 64 lower-case hexadecimal digits.
std::string hex(const uint8_t *data, size_t n);

} // namespace sha256

#endif
