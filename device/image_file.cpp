// The image file: read whole, once, from a regular file only.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "log_p.h"
#include "port.h"
#include "preflight.h"
#include "upgrade.h"

extern "C" {

long file_to_buf(const char *path, uint8_t **out, const char *mode)
{
    FILE *file;
    uint64_t size = 0;

    if (!path) {
        LOG_E("invalid file\n");
        return FILE_ERR_IO;
    }
    // Opened once and never by name again: what is checked is what is read.
    // Only a regular file has a length to trust: a directory, a pipe or a
    // device node would be read as garbage or without end.
    int rc = port_open_regular(path, mode, &file, &size);
    if (rc == PORT_OPEN_MISSING) {
        LOG_E("file %s not found\n", path);
        return FILE_ERR_IO;
    }
    if (rc == PORT_OPEN_NO_LENGTH) {
        LOG_E("cannot find the length of %s\n", path);
        return FILE_ERR_IO;
    }
    if (rc == PORT_OPEN_NOT_REGULAR) {
        LOG_E("%s is not a regular file\n", path);
        return FILE_ERR_IO;
    }
    // The device counts in 32 bits; refused before a byte is allocated.  The
    // length is returned as a long, which has 32 bits on Windows too.
    if (size > IMAGE_FILE_MAX || size > (uint64_t)LONG_MAX) {
        LOG_E("%s is %llu bytes, more than an image can be\n", path, (unsigned long long)size);
        fclose(file);
        return FILE_ERR_IO;
    }
    long length = (long)size;
    *out = (uint8_t *)malloc((size_t)length + 1);
    if (!*out) {
        LOG_E("could not allocate memory\n");
        fclose(file);
        return FILE_ERR_NOMEM;
    }
    if (fread(*out, 1, (size_t)length, file) < (size_t)length) {
        LOG_E("error reading file\n");
        free(*out);
        *out = nullptr;
        fclose(file);
        return FILE_ERR_IO;
    }
    fclose(file);
    return length;
}

} // extern "C"
