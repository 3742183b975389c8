// The system's key folder on Windows: which security descriptors let a
// folder or key file count (a table of descriptors in the system's own
// notation), and folders read through the real calls.  Wine keeps no
// owner or DACL of its own for a file: it shows every file as its user's,
// with a DACL made from the Unix mode, so the folders here name the test's
// user as one more trusted owner and change what Everyone may do.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signature.h"
#include "signature_vectors.h"
#include "temp_dir.h"
#include "trust.h"
#include "trust_win_p.h"

namespace fs = std::filesystem;

namespace {

const char TRUSTED_INSTALLER[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const char SOME_USER[] = "S-1-5-21-1-2-3-1001";

// The running user's SID, for as long as the test runs.
std::vector<BYTE> own_sid()
{
    HANDLE token = nullptr;
    std::vector<BYTE> user(SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER));
    DWORD len = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    bool ok = GetTokenInformation(token, TokenUser, user.data(), (DWORD)user.size(), &len);
    CloseHandle(token);
    if (!ok)
        return {};
    PSID sid = ((TOKEN_USER *)user.data())->User.Sid;
    return std::vector<BYTE>((BYTE *)sid, (BYTE *)sid + GetLengthSid(sid));
}

std::string sid_text(const std::vector<BYTE> &sid)
{
    wchar_t *text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW((PSID)sid.data(), &text))
        return "";
    std::string out(text, text + wcslen(text));
    LocalFree(text);
    return out;
}

std::wstring wide(const std::string &ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

int32_t verdict(const std::string &sddl, const void *also = nullptr)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        ADD_FAILURE() << "not a descriptor: " << sddl;
        return -1;
    }
    int32_t why = trust_why_untrusted_sd(sd, also);
    LocalFree(sd);
    return why;
}

// Gives `path` the DACL `dacl` (SDDL), as far as the system keeps it.
bool set_dacl(const fs::path &path, const std::string &dacl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(dacl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        return false;
    bool ok = SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok;
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(TrustWin, DescriptorsThatOnlyAdministratorsCanChange)
{
    const std::string installer = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    const struct {
        const char *name;
        std::string sddl;
        int32_t why;
    } rows[] = {
        { "as the installer makes the folder", installer, 0 },
        { "owned by SYSTEM, written by TrustedInstaller",
          std::string("O:SYD:(A;;FA;;;") + TRUSTED_INSTALLER + ")(A;;0x1200a9;;;WD)", 0 },
        { "owned by TrustedInstaller", std::string("O:") + TRUSTED_INSTALLER + "D:(A;;FA;;;SY)", 0 },
        { "the owner's stand-ins", "O:BAD:(A;OICIIO;FA;;;CO)(A;;FA;;;OW)(A;;FA;;;BA)", 0 },
        { "everyone denied writing", "O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)(A;;FR;;;WD)", 0 },
        // Inherited by what is made inside, which is checked on its own.
        { "users may write what they make inside", "O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", 0 },
        { "users may write", installer + "(A;;0x2;;;BU)", TRUST_IGNORED_WRITABLE },
        { "users may modify", installer + "(A;OICI;0x1301bf;;;BU)", TRUST_IGNORED_WRITABLE },
        { "authenticated users may append", installer + "(A;;0x4;;;AU)", TRUST_IGNORED_WRITABLE },
        { "everyone may delete", installer + "(A;;SD;;;WD)", TRUST_IGNORED_WRITABLE },
        { "everyone may delete what is inside", installer + "(A;;0x40;;;WD)", TRUST_IGNORED_WRITABLE },
        { "a user may change the permissions", installer + "(A;;WD;;;" + SOME_USER + ")", TRUST_IGNORED_WRITABLE },
        { "users may take ownership", installer + "(A;;WO;;;BU)", TRUST_IGNORED_WRITABLE },
        { "everyone, generic write", installer + "(A;;GW;;;WD)", TRUST_IGNORED_WRITABLE },
        { "a user, generic all", installer + "(A;;GA;;;" + SOME_USER + ")", TRUST_IGNORED_WRITABLE },
        { "an empty DACL: nobody but the owner", "O:BAD:", 0 },
        { "owned by a user", std::string("O:") + SOME_USER + "D:PAI(A;;FA;;;BA)", TRUST_IGNORED_OWNER },
        { "owned by the users", "O:BUD:PAI(A;;FA;;;BA)", TRUST_IGNORED_OWNER },
        { "owned by everyone", "O:WDD:PAI(A;;FA;;;BA)", TRUST_IGNORED_OWNER },
        { "owned by a user who stands in as creator owner",
          std::string("O:") + SOME_USER + "D:(A;;FA;;;CO)(A;;FA;;;BA)", TRUST_IGNORED_OWNER },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(verdict(r.sddl), r.why) << r.sddl;
    }

    // No DACL at all lets everyone do everything.  Made by hand: wine reads
    // SDDL's NO_ACCESS_CONTROL as an empty DACL, which lets nobody.
    SECURITY_DESCRIPTOR open;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_len = sizeof admins;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_len));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_EQ(trust_why_untrusted_sd(&open, nullptr), TRUST_IGNORED_WRITABLE);

    // One more trusted owner counts as the administrators do, and no other.
    std::vector<BYTE> me = own_sid();
    ASSERT_FALSE(me.empty());
    const std::string mine = "O:" + sid_text(me) + "D:(A;;FA;;;" + sid_text(me) + ")(A;;0x1200a9;;;WD)";
    EXPECT_EQ(verdict(mine, me.data()), 0);
    EXPECT_EQ(verdict(mine), TRUST_IGNORED_OWNER);
    EXPECT_EQ(verdict(mine + "(A;;FA;;;WD)", me.data()), TRUST_IGNORED_WRITABLE);
}

class TrustWinFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-trust-");
        ASSERT_FALSE(dir.empty());
        keys = dir / "keys.d";
        me = own_sid();
        ASSERT_FALSE(me.empty());
        mine = "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid_text(me) + ")(A;OICI;0x1200a9;;;WD)";
        others_write = "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid_text(me) + ")(A;OICI;FA;;;WD)";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir, keys;
    std::vector<BYTE> me;
    std::string mine, others_write;
};

// A folder of the test's own, trusted as the administrators' would be.
TEST_F(TrustWinFolder, KeyFoldersOnlyTrustedOwnersCanChange)
{
    struct row {
        const char *name;
        // Changes the folder with its good key; false when that failed.
        bool (*change)(const fs::path &keys, const std::string &others_write);
        int added;
        int32_t why;       // the one note expected, 0 for none
        const char *noted; // under the folder, "" for the folder itself
    };
    const row rows[] = {
        { "a folder only trusted owners can change", [](const fs::path &, const std::string &) { return true; }, 1, 0,
          "" },
        { "a key file named in capitals",
          [](const fs::path &k, const std::string &) {
              fs::rename(k / "maker.pub", k / "MAKER.PUB");
              return true;
          },
          1, 0, "" },
        { "a key file everyone may write",
          [](const fs::path &k, const std::string &w) { return set_dacl(k / "maker.pub", w); }, 0,
          TRUST_IGNORED_WRITABLE, "maker.pub" },
        { "a folder everyone may write", [](const fs::path &k, const std::string &w) { return set_dacl(k, w); }, 0,
          TRUST_IGNORED_WRITABLE, "" },
        { "a key file that is no key",
          [](const fs::path &k, const std::string &) {
              write_file(k / "maker.pub", "junk\n");
              return true;
          },
          0, TRUST_IGNORED_BAD_KEY, "maker.pub" },
        { "a folder named like a key",
          [](const fs::path &k, const std::string &) { return fs::create_directory(k / "more.pub"); }, 1,
          TRUST_IGNORED_NOT_FILE, "more.pub" },
        // An empty folder configures no key, whoever may write it.
        { "an empty folder everyone may write",
          [](const fs::path &k, const std::string &w) { return fs::remove(k / "maker.pub") && set_dacl(k, w); }, 0, 0,
          "" },
    };
    const std::vector<uint8_t> image = vectors::signature_image();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ignored;
        fs::remove_all(keys, ignored);
        ASSERT_TRUE(fs::create_directory(keys));
        write_file(keys / "maker.pub", vectors::PUB);
        ASSERT_TRUE(set_dacl(keys, mine));
        ASSERT_TRUE(set_dacl(keys / "maker.pub", mine));
        ASSERT_TRUE(r.change(keys, others_write));

        trust_set trust;
        trust_init(&trust);
        EXPECT_EQ(trust_load_dir_win(&trust, keys.u8string().c_str(), me.data()), r.added);
        EXPECT_EQ(trust.count, (uint32_t)r.added);
        ASSERT_EQ(trust.note_count, r.why ? 1u : 0u);
        if (r.why) {
            EXPECT_EQ(trust.notes[0].why, r.why);
            fs::path noted = r.noted[0] ? keys / r.noted : keys;
            EXPECT_EQ(std::string(trust.notes[0].path), noted.u8string());
        }
        // A key meant to be trusted and passed over lets nothing through.
        EXPECT_EQ(trust_configured(&trust), r.added || r.why ? 1 : 0);
        sig_verdict v;
        int want = r.added ? SIG_ACCEPTED : r.why ? SIG_NO_USABLE_KEY : SIG_NO_KEYS;
        EXPECT_EQ(trust_check(&trust, image.data(), image.size(), vectors::SIG_HASHED, sizeof vectors::SIG_HASHED - 1,
                              &v),
                  want);
    }
}

// Without the test's user among the trusted, its folder is that user's:
// passed over, and as it holds a key, nothing flashes.  On Windows an
// elevated user's folder is the administrators', but its DACL is the
// user's temporary folder's, which lets the user write.
TEST_F(TrustWinFolder, AFolderAUserMadeIsPassedOver)
{
    ASSERT_TRUE(fs::create_directory(keys));
    trust_set trust;
    trust_init(&trust);
    EXPECT_EQ(trust_load_system(&trust, keys.u8string().c_str()), 0);
    EXPECT_EQ(trust_configured(&trust), 0);

    write_file(keys / "maker.pub", vectors::PUB);
    trust_init(&trust);
    EXPECT_EQ(trust_load_system(&trust, keys.u8string().c_str()), 0);
    ASSERT_EQ(trust.note_count, 1u);
    EXPECT_TRUE(trust.notes[0].why == TRUST_IGNORED_OWNER || trust.notes[0].why == TRUST_IGNORED_WRITABLE)
        << trust_note_text(trust.notes[0].why);
    EXPECT_EQ(std::string(trust.notes[0].path), keys.u8string());
    EXPECT_EQ(trust_configured(&trust), 1);

    trust_init(&trust);
    EXPECT_EQ(trust_load_system(&trust, (dir / "nowhere").u8string().c_str()), 0);
    EXPECT_EQ(trust.note_count, 0u);
}

} // namespace
