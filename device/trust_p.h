/* What the key folders of each system share with trust.cpp.  Private to device/. */
#ifndef VESK_TRUST_P_H
#define VESK_TRUST_P_H

#include <stddef.h>

#include "trust.h"

/* Records that `path` was passed over, and why. */
void trust_note_add(trust_set *trust, int32_t why, const char *path);
/* Adds the key in the key file text[0..len) read from `path`.  0, or -1 with a note. */
int trust_add_key_text(trust_set *trust, const char *text, size_t len, const char *path);

#endif
