// What the fuzz targets share: the invariant check, quiet output, and the
// lookups every response meets on its way to the upgrade or the window.
#ifndef VESK_FUZZ_COMMON_H
#define VESK_FUZZ_COMMON_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cbor.h"
#include "hid_cmd.h"
#include "log.h"

namespace fuzz {

const size_t GUARD_LEN = 16;
const uint8_t GUARD_BYTE = 0xA5;

// Names the device side asks for, and one it never does.
const char *const KEYS[] = { "Flash", "Pages", "Total", "Sectors", "App", "version", "" };

// A broken invariant is a finding: abort so that libFuzzer keeps the input.
inline void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz invariant broken: %s\n", what);
        abort();
    }
}

// Standard output (progress bars, device lists) and the log go to
// /dev/null; the log still formats every line at the normal threshold.
// VESK_FUZZ_VERBOSE=1 keeps both, to read what a reproducer does.
inline void quiet()
{
    log_level = 2;
    const char *verbose = getenv("VESK_FUZZ_VERBOSE");
    if (verbose && *verbose && strcmp(verbose, "0") != 0)
        return;
    int null_fd = open("/dev/null", O_WRONLY);
    require(null_fd >= 0, "open /dev/null");
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    FILE *null_log = fopen("/dev/null", "w");
    require(null_log != nullptr, "fopen /dev/null");
    for (int i = 0; i < LOG_LEVELS; i++)
        log_streams[i] = null_log;
}

// dict_get_tstr into the room its callers give, with guard bytes behind it.
inline void get_tstr_guarded(const char *key, const cbor_dec *src)
{
    uint8_t area[DICT_TSTR_MAX + GUARD_LEN];
    memset(area, GUARD_BYTE, sizeof area);
    int n = dict_get_tstr(key, src, area);
    require(n <= DICT_TSTR_MAX, "dict_get_tstr length");
    require(n >= 0 || n == -1 || n == DICT_ERR_FORMAT, "dict_get_tstr result");
    for (size_t i = DICT_TSTR_MAX; i < sizeof area; i++)
        require(area[i] == GUARD_BYTE, "dict_get_tstr wrote past its room");
}

// Every lookup, with every key, at `src`; found values stay inside the message.
inline void lookups(const cbor_dec *src)
{
    for (const char *key : KEYS) {
        cbor_dec found;
        int rc = dict_find(key, src, &found);
        require(rc == 0 || rc == -1 || rc == DICT_ERR_FORMAT, "dict_find result");
        require(found.cur <= found.end && found.end == src->end, "dict_find cursor");
        cbor_dec same = *src;
        require(dict_find(key, &same, &same) == rc, "dict_find in place");
        uint32_t value = 0;
        rc = dict_get_uint(key, src, &value);
        require(rc == 0 || rc == -1, "dict_get_uint result");
        get_tstr_guarded(key, src);
    }
}

// What the upgrade does with a "mem" answer: the "Flash" map, then its sizes.
inline void geometry_lookups(const cbor_dec *resp)
{
    cbor_dec flash = *resp;
    if (dict_find("Flash", &flash, &flash) < 0)
        return;
    lookups(&flash);
}

} // namespace fuzz

#endif
