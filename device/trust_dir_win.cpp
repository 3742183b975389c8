// The system's key folder on Windows is keys.d under the machine's
// ProgramData, which the installer makes and lets only administrators
// write.  ProgramData itself lets every user make folders, so a folder
// there proves nothing by its place: it counts only when Administrators,
// SYSTEM or TrustedInstaller own it and nobody else may change it, and
// each key file the same.  Links (reparse points) are not followed.
//
// The folder is held open, without sharing deletion, while it is listed
// and its files are read, so it cannot be renamed or swapped meanwhile;
// each file is checked and read through one handle that shares reading
// only, so what was checked is what is read.
//
// ProgramData is asked of the shell (the known folder, which only an
// administrator can move), not of the environment, which every user sets
// for their own programs.  The user's folder stays as it was: keys for
// one user come from key files named for the run.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "trust.h"
#include "trust_p.h"
#include "trust_win_p.h"
#include "utf8.h"

namespace {

const wchar_t *const SYSTEM_SUBDIR = L"vesk-updater\\keys.d";

// Who may own the folder and its keys, and write them.
const wchar_t *const OWNERS[] = {
    L"S-1-5-32-544",                                                   // Administrators
    L"S-1-5-18",                                                       // SYSTEM
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", // TrustedInstaller
};
// Stand-ins for the owner, who is one of the above by the time they count.
const wchar_t *const OWNER_STAND_INS[] = {
    L"S-1-3-0", // CREATOR OWNER
    L"S-1-3-4", // OWNER RIGHTS
};

// Rights that change what a folder or file holds, or who may change it.
// The generic ones appear unmapped in some descriptors.
const ACCESS_MASK CHANGES = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
    GENERIC_WRITE | GENERIC_ALL;

const DWORD FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool sid_in(PSID sid, const wchar_t *const *table, size_t n)
{
    wchar_t *text = nullptr;
    if (!sid || !IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text))
        return false;
    bool found = false;
    for (size_t i = 0; i < n && !found; i++)
        found = wcscmp(text, table[i]) == 0;
    LocalFree(text);
    return found;
}

bool trusted(PSID sid, PSID also)
{
    return sid_in(sid, OWNERS, sizeof OWNERS / sizeof OWNERS[0]) ||
        (also && sid && IsValidSid(sid) && EqualSid(sid, also));
}

// Whether one entry of a DACL lets someone untrusted change the object.
// Denials only take rights away.  An allowing entry of a kind whose SID is
// not where the plain kinds keep it counts against the object when it
// grants a change: nothing it names is proven trusted.
bool ace_lets_others_change(const ACE_HEADER *ace, PSID also)
{
    if (ace->AceFlags & INHERIT_ONLY_ACE)
        return false;
    switch (ace->AceType) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return false;
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const ACCESS_ALLOWED_ACE *allowed = (const ACCESS_ALLOWED_ACE *)ace;
        PSID sid = (PSID)&allowed->SidStart;
        if (!(allowed->Mask & CHANGES))
            return false;
        return !trusted(sid, also) && !sid_in(sid, OWNER_STAND_INS, sizeof OWNER_STAND_INS / sizeof OWNER_STAND_INS[0]);
    }
    default:
        // Every kind of entry starts with its header and then its mask.
        return ace->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) ||
            (((const ACCESS_ALLOWED_ACE *)ace)->Mask & CHANGES) != 0;
    }
}

int32_t why_untrusted_sd(PSECURITY_DESCRIPTOR sd, PSID also)
{
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!sd || !IsValidSecurityDescriptor(sd) || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
        !trusted(owner, also))
        return TRUST_IGNORED_OWNER;
    // No DACL at all lets everyone do everything.
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl)
        return TRUST_IGNORED_WRITABLE;
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace) || ace_lets_others_change((const ACE_HEADER *)ace, also))
            return TRUST_IGNORED_WRITABLE;
    }
    return 0;
}

// 0 when the open handle is a folder (or a file) that is no reparse point
// and that only the trusted can have changed, else why not.
int32_t why_untrusted(HANDLE h, bool folder, PSID also)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return TRUST_IGNORED_UNREADABLE;
    bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_folder != folder)
        return TRUST_IGNORED_NOT_FILE;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, nullptr, &sd);
    int32_t why = rc != ERROR_SUCCESS ? TRUST_IGNORED_UNREADABLE : why_untrusted_sd(sd, also);
    if (sd)
        LocalFree(sd);
    return why;
}

bool missing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A folder, or a file opened for reading, as it is: a reparse point is
// opened itself, not what it points to.  A folder where a file was meant
// opens too, so that it is named as what it is.
HANDLE open_no_follow(const wchar_t *path, bool folder)
{
    DWORD access = READ_CONTROL | SYNCHRONIZE | (folder ? FILE_LIST_DIRECTORY : FILE_READ_DATA);
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    return CreateFileW(path, access, folder ? FOLDER_SHARE : FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

bool is_key_name(const wchar_t *name)
{
    size_t n = wcslen(name), suffix = sizeof TRUST_KEY_SUFFIX - 1;
    wchar_t wide_suffix[sizeof TRUST_KEY_SUFFIX];
    for (size_t i = 0; i <= suffix; i++)
        wide_suffix[i] = (wchar_t)TRUST_KEY_SUFFIX[i];
    // Windows' file systems ignore case: "MAKER.PUB" is a key file too.
    return name[0] != L'.' && n > suffix && _wcsicmp(name + n - suffix, wide_suffix) == 0;
}

// Calls `each` for every entry's name in the folder `dir`; false when it
// cannot be listed.  Names are matched here, not by the system's pattern,
// which also matches the short names that end in ".PUB".
template <typename Each> bool each_name(const wchar_t *dir, Each each)
{
    wchar_t pattern[TRUST_PATH_MAX];
    if (_snwprintf(pattern, TRUST_PATH_MAX, L"%ls\\*", dir) < 0)
        return false;
    pattern[TRUST_PATH_MAX - 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE list = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (list == INVALID_HANDLE_VALUE)
        return false;
    bool go_on = true;
    do
        go_on = each(found.cFileName);
    while (go_on && FindNextFileW(list, &found));
    FindClose(list);
    return true;
}

// Whether a folder that is passed over holds a key file, and so configures
// keys: an empty folder, as the installer makes it, configures none.  One
// that cannot even be listed may hold some, so it counts.
bool holds_keys(const wchar_t *dir)
{
    bool found = false;
    if (!each_name(dir, [&](const wchar_t *name) { return !(found = is_key_name(name)); }))
        return true;
    return found;
}

// Reads the open file whole into text[0..SIG_FILE_MAX); -1 when it is larger.
long read_small(HANDLE h, char *text)
{
    DWORD len = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, text + len, SIG_FILE_MAX - len, &got, nullptr))
            return -1;
        if (got == 0)
            return (long)len;
        len += got;
        if (len == SIG_FILE_MAX)
            return -1;
    }
}

// Adds the key file `name` of the folder; 1 when a key was added.
int load_key(trust_set *trust, const wchar_t *dir, const wchar_t *name, PSID also)
{
    wchar_t wide[TRUST_PATH_MAX];
    char path[TRUST_PATH_MAX];
    int n = _snwprintf(wide, TRUST_PATH_MAX, L"%ls\\%ls", dir, name);
    wide[TRUST_PATH_MAX - 1] = 0;
    utf8_from_wide(wide, path, sizeof path);
    HANDLE h = n < 0 ? INVALID_HANDLE_VALUE : open_no_follow(wide, false);
    int32_t why = h == INVALID_HANDLE_VALUE ? TRUST_IGNORED_UNREADABLE : why_untrusted(h, false, also);
    char text[SIG_FILE_MAX];
    long len = why ? -1 : read_small(h, text);
    if (!why && len < 0)
        why = TRUST_IGNORED_UNREADABLE;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (why) {
        trust_note_add(trust, why, path);
        return 0;
    }
    return trust_add_key_text(trust, text, (size_t)len, path) == 0 ? 1 : 0;
}

int load_dir(trust_set *trust, const wchar_t *dir, PSID also)
{
    char path[TRUST_PATH_MAX];
    utf8_from_wide(dir, path, sizeof path);
    HANDLE h = open_no_follow(dir, true);
    if (h == INVALID_HANDLE_VALUE && missing(GetLastError()))
        return 0;
    int32_t why = h == INVALID_HANDLE_VALUE ? TRUST_IGNORED_UNREADABLE : why_untrusted(h, true, also);
    int added = 0;
    if (why && holds_keys(dir))
        trust_note_add(trust, why, path);
    else if (!why && !each_name(dir, [&](const wchar_t *name) {
                 if (is_key_name(name))
                     added += load_key(trust, dir, name, also);
                 return true;
             }))
        trust_note_add(trust, TRUST_IGNORED_UNREADABLE, path);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return added;
}

// ProgramData's keys.d, or false when the shell cannot say where it is.
bool system_dir(wchar_t *out, size_t cap)
{
    wchar_t *base = nullptr;
    bool ok = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &base) == S_OK;
    int n = ok ? _snwprintf(out, cap, L"%ls\\%ls", base, SYSTEM_SUBDIR) : -1;
    CoTaskMemFree(base);
    return n > 0 && (size_t)n < cap;
}

} // namespace

int32_t trust_why_untrusted_sd(const void *sd, const void *also)
{
    return why_untrusted_sd((PSECURITY_DESCRIPTOR)sd, (PSID)also);
}

int trust_load_dir_win(trust_set *trust, const char *dir, const void *also)
{
    wchar_t wide[TRUST_PATH_MAX];
    if (utf8_to_wide(dir, wide, TRUST_PATH_MAX) == (size_t)-1) {
        trust_note_add(trust, TRUST_IGNORED_UNREADABLE, dir);
        return 0;
    }
    return load_dir(trust, wide, (PSID)also);
}

extern "C" {

int trust_load_system(trust_set *trust, const char *dir)
{
    wchar_t wide[TRUST_PATH_MAX];
    if (dir)
        return trust_load_dir_win(trust, dir, nullptr);
    // Without ProgramData there is no folder, as when it is missing.
    return system_dir(wide, TRUST_PATH_MAX) ? load_dir(trust, wide, nullptr) : 0;
}

int trust_load_user(trust_set *)
{
    return 0;
}

} // extern "C"
