/* The Windows key folder's checks, for trust_dir_win.cpp and its tests.
 * Private to device/. */
#ifndef VESK_TRUST_WIN_P_H
#define VESK_TRUST_WIN_P_H

#include <stdint.h>

#include "trust.h"

/* 0 when the security descriptor `sd` is owned by Administrators, SYSTEM
 * or TrustedInstaller (or `also`, a SID, when not NULL) and lets nobody
 * else write, append, delete, or change its permissions or owner; else
 * TRUST_IGNORED_OWNER or TRUST_IGNORED_WRITABLE. */
int32_t trust_why_untrusted_sd(const void *sd, const void *also);

/* As trust_load_system for the UTF-8 folder `dir`, with `also` (a SID, or
 * NULL) trusted as Administrators are: a test's folder is its own user's. */
int trust_load_dir_win(trust_set *trust, const char *dir, const void *also);

#endif
