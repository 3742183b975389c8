/* vesk-win-admin-owned PATH...: gives each folder or file to the
 * Administrators, who alone (with SYSTEM) may change it; users may read
 * it.  What an installer does to the system's key folder, done here to a
 * test's own wine prefix, where a folder made from outside wine belongs to
 * the user.  Each path is then asked who owns it: a wine that keeps no
 * security descriptor of its files (wine 8.0 without its staging patches)
 * takes the new rights but still names the user as the owner.
 *
 * Exit status: 0 every path is the Administrators', 3 a path was changed
 * but its owner did not stay the Administrators, 1 a path could not be
 * changed, 2 usage. */
#include <windows.h>

#include <sddl.h>
#include <stdio.h>

/* Owner Administrators; protected DACL: Administrators and SYSTEM all,
 * built-in Users read and execute. */
#define ADMIN_ONLY L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BU)"

static int owned_by_admins(const wchar_t *path)
{
    char buffer[4096];
    DWORD need = 0;
    PSID owner = NULL;
    BOOL defaulted = FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = NULL;
    int yes = 0;
    if (GetFileSecurityW(path, OWNER_SECURITY_INFORMATION, (PSECURITY_DESCRIPTOR)buffer, sizeof buffer, &need) &&
        GetSecurityDescriptorOwner((PSECURITY_DESCRIPTOR)buffer, &owner, &defaulted) && owner &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
        yes = EqualSid(owner, admins) ? 1 : 0;
        FreeSid(admins);
    }
    return yes;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: vesk-win-admin-owned PATH...\n");
        return 2;
    }
    PSECURITY_DESCRIPTOR sd = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(ADMIN_ONLY, SDDL_REVISION_1, &sd, NULL)) {
        fprintf(stderr, "vesk-win-admin-owned: the descriptor was not made (error %lu)\n", GetLastError());
        return 1;
    }
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        if (!SetFileSecurityW(argv[i], OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd)) {
            fprintf(stderr, "vesk-win-admin-owned: %ls: error %lu\n", argv[i], GetLastError());
            rc = 1;
        } else if (!owned_by_admins(argv[i])) {
            fprintf(stderr, "vesk-win-admin-owned: %ls: the owner did not stay the Administrators\n", argv[i]);
            if (rc == 0)
                rc = 3;
        }
    }
    LocalFree(sd);
    return rc;
}
