// Windows has no folder that only an administrator can have filled at a
// place this program could name for sure, and no owner check as simple as
// the one the other systems get: keys come from the key files a user names.
#include "trust.h"

extern "C" {

int trust_load_system(trust_set *, const char *)
{
    return 0;
}

int trust_load_user(trust_set *)
{
    return 0;
}

} // extern "C"
