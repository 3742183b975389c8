// The one decision before any request: a table of images, keys and units,
// each run both ways a front end runs it (all at once, and the image first
// with the unit added once it is known), and the file reader's size check.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preflight.h"
#include "temp_dir.h"
#include "test_signer.h"
#include "usb_dev.h"

namespace fs = std::filesystem;

namespace {

// The page size the bootloader rows report. Most images are four pages, 512 bytes, so that limits
// of three and four pages fall on either side of the size check.
const size_t PAGE = 128;

// The stream closes on return, so the text is on file before the caller goes on to check it. An
// existing file is replaced.
void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives a repeatable pattern, 3, 10, 17 and so on, wrapping at 256. It begins with none of the
// format marks the rows test, so it passes as a raw image.
std::vector<uint8_t> raw_image(size_t len)
{
    std::vector<uint8_t> image(len);
    for (size_t i = 0; i < len; i++)
        image[i] = (uint8_t)(i * 7 + 3);
    return image;
}

// Writes `head` over the start of a four-page image. The length stays a whole number of pages, so
// a refusal comes from the first bytes and not from the size. `head` must not be longer than 512
// bytes.
std::vector<uint8_t> starting_with(const std::string &head)
{
    std::vector<uint8_t> image = raw_image(4 * PAGE);
    memcpy(image.data(), head.data(), head.size());
    return image;
}

// A null version means that the unit's version could not be read: version_known is 0 and the text
// is empty. That differs from "beta", which was read but cannot be compared; both end in the same
// refusal.
preflight_unit app_running(const char *version)
{
    preflight_unit u = {};
    u.known = 1;
    u.mode = MODE_APP;
    u.version_known = version != nullptr;
    snprintf(u.running_version, sizeof u.running_version, "%s", version ? version : "");
    return u;
}

// A size of 0 means that the unit did not tell it, and sets no limit: bootloader(PAGE, 0) refuses
// 513 bytes for their broken page, not for being too large.
preflight_unit bootloader(uint32_t page_size, uint32_t app_size)
{
    preflight_unit u = {};
    u.known = 1;
    u.mode = MODE_BOOTLOADER;
    u.page_size = page_size;
    u.app_size = app_size;
    return u;
}

// Gives each test its own folder and its own signing key. The key's ID is also kept as hex text,
// since that is how the sentences show it.
class PreflightTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-preflight-");
        ASSERT_FALSE(dir.empty());
        // Without a working key the signed rows would fail for the wrong reason, so the test stops
        // here.
        ASSERT_TRUE(signer.ready);
        sig_key_id_hex(signer.id, key_id);
    }
    void TearDown() override
    {
        // Taking an error code keeps remove_all from throwing, so a folder that cannot be removed
        // does not fail a test that passed.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    test_signer signer;
    char key_id[SIG_KEY_ID_HEX];
    fs::path dir;
};

// OnlyIgnored means that a key file was found but not accepted: no key is loaded, only a note
// saying why. It must not be treated like None, where an unsigned image is allowed.
enum class Keys { None, Trusted, OnlyIgnored };
// Tampered signs the image first and changes a byte afterwards, so the signature file is well
// formed but no longer matches.
enum class Sig { None, Version, Tampered };

// One case with its expected result. The text in `said` need only occur somewhere in the sentence,
// so a row can name the part that matters and leave out the key ID, which depends on the signer.
struct row {
    const char *name;
    std::vector<uint8_t> image;
    Keys keys;
    Sig sig;
    std::string version; // the signed one
    preflight_unit unit;
    preflight_options opt;
    upgrade_cause cause; // CAUSE_NONE: planned
    const char *confirm; // the version the restarted unit must report
    std::string said;    // in the sentence, or in the refusal's text
};

TEST_F(PreflightTest, OneRuleForEveryFrontEnd)
{
    const preflight_unit none = {};
    // The first option lets through an image that no trusted key vouches for, the second an older
    // or unknown version. Each is set alone, so a row shows what that one permits.
    const preflight_options strict = {}, unsigned_ok = { 1, 0 }, downgrade_ok = { 0, 1 };
    // One byte either side of the longest version allowed. The row that expects v32 keeps a
    // pointer into this string, so it must live as long as the table.
    const std::string v32(32, '7'), v33(33, '7');
    const std::vector<uint8_t> good = raw_image(4 * PAGE);
    const std::string arrow = "1.2.3 \xE2\x86\x92 1.3.0, signed by key ";
    // Where several reasons could apply, the row fixes which one is reported. An altered image
    // whose only key was ignored gives CAUSE_NO_USABLE_KEY, not CAUSE_BAD_SIGNATURE, because no
    // key was there to check it. An image let through has an empty `confirm`: the version in a
    // signature that was not verified is not to be relied on.
    const row rows[] = {
        { "an empty file",
          {},
          Keys::None,
          Sig::None,
          "",
          app_running("1.2.3"),
          strict,
          CAUSE_EMPTY_IMAGE,
          "",
          "The image is empty" },
        { "Intel HEX", starting_with(":020000040800F2\n:10000000"), Keys::None, Sig::None, "", none, strict,
          CAUSE_NOT_RAW_IMAGE, "", "in Intel HEX format" },
        { "UF2", starting_with("UF2\nWQ]\x9E"), Keys::None, Sig::None, "", none, strict, CAUSE_NOT_RAW_IMAGE, "",
          "in UF2 format" },
        { "ELF",
          starting_with("\x7F"
                        "ELF\x01\x01"),
          Keys::None, Sig::None, "", none, strict, CAUSE_NOT_RAW_IMAGE, "", "in ELF format" },
        { "DfuSe", starting_with("DfuSe\x01"), Keys::None, Sig::None, "", none, strict, CAUSE_NOT_RAW_IMAGE, "",
          "in DfuSe format" },
        { "a colon that starts no record", starting_with(":-)"), Keys::None, Sig::None, "", none, strict, CAUSE_NONE,
          "", "an unsigned image" },
        { "larger than the application area", good, Keys::None, Sig::None, "", bootloader(PAGE, 3 * PAGE), strict,
          CAUSE_TOO_LARGE, "", "room for 384" },
        { "exactly the application area", good, Keys::None, Sig::None, "", bootloader(PAGE, 4 * PAGE), strict,
          CAUSE_NONE, "", "an unsigned image" },
        { "not whole pages", raw_image(4 * PAGE + 1), Keys::None, Sig::None, "", bootloader(PAGE, 0), strict,
          CAUSE_NOT_WHOLE_PAGES, "", "128-byte pages" },
        { "no key: unsigned", good, Keys::None, Sig::None, "", app_running("1.2.3"), strict, CAUSE_NONE, "",
          "1.2.3 \xE2\x86\x92 an unsigned image" },
        { "signed, newer", good, Keys::Trusted, Sig::Version, "1.3.0", app_running("1.2.3"), strict, CAUSE_NONE,
          "1.3.0", arrow },
        { "signed, no unit yet", good, Keys::Trusted, Sig::Version, "1.3.0", none, strict, CAUSE_NONE, "1.3.0",
          "version 1.3.0, signed by key " },
        { "signed, over a bootloader", good, Keys::Trusted, Sig::Version, "1.3.0", bootloader(0, 0), strict, CAUSE_NONE,
          "1.3.0", "version 1.3.0, signed by key " },
        { "signed, older", good, Keys::Trusted, Sig::Version, "1.3.0", app_running("2.0.0"), strict, CAUSE_DOWNGRADE,
          "", "runs 2.0.0, newer than the signed 1.3.0" },
        { "signed, older, allowed", good, Keys::Trusted, Sig::Version, "1.3.0", app_running("2.0.0"), downgrade_ok,
          CAUSE_NONE, "1.3.0", "2.0.0 \xE2\x86\x92 1.3.0" },
        { "signed, version unreadable", good, Keys::Trusted, Sig::Version, "1.3.0", app_running(nullptr), strict,
          CAUSE_VERSION_UNKNOWN, "", "could not be read or compared with the signed 1.3.0" },
        { "signed, version not comparable", good, Keys::Trusted, Sig::Version, "1.3.0", app_running("beta"), strict,
          CAUSE_VERSION_UNKNOWN, "", "could not be read or compared" },
        { "signed, version unreadable, allowed", good, Keys::Trusted, Sig::Version, "1.3.0", app_running(nullptr),
          downgrade_ok, CAUSE_NONE, "1.3.0", "version 1.3.0" },
        { "signed, naming no version, over an application", good, Keys::Trusted, Sig::Version, "", app_running("1.2.3"),
          strict, CAUSE_VERSION_UNKNOWN, "", "could not be read or compared" },
        { "signed version of 32 bytes", good, Keys::Trusted, Sig::Version, v32, bootloader(0, 0), strict, CAUSE_NONE,
          v32.c_str(), v32 },
        { "signed version of 33 bytes", good, Keys::Trusted, Sig::Version, v33, none, strict, CAUSE_VERSION_TOO_LONG,
          "", "longer than the 32 bytes" },
        { "altered after signing", good, Keys::Trusted, Sig::Tampered, "1.3.0", none, strict, CAUSE_BAD_SIGNATURE, "",
          "altered since it was signed" },
        { "altered, let through", good, Keys::Trusted, Sig::Tampered, "1.3.0", app_running("1.2.3"), unsigned_ok,
          CAUSE_NONE, "", "1.2.3 \xE2\x86\x92 an image no trusted key vouches for, let through" },
        { "unsigned, a key trusted", good, Keys::Trusted, Sig::None, "", none, strict, CAUSE_UNSIGNED, "",
          "not signed" },
        { "signed, its key ignored", good, Keys::OnlyIgnored, Sig::Version, "1.3.0", none, strict, CAUSE_NO_USABLE_KEY,
          "", "keys.d was ignored: writable by others" },
        { "altered, its key ignored", good, Keys::OnlyIgnored, Sig::Tampered, "1.3.0", none, strict,
          CAUSE_NO_USABLE_KEY, "", "keys.d was ignored: writable by others" },
        { "unsigned, the only key ignored", good, Keys::OnlyIgnored, Sig::None, "", none, strict, CAUSE_NO_USABLE_KEY,
          "", "no usable one can check the image" },
        { "the only key ignored, let through", good, Keys::OnlyIgnored, Sig::Tampered, "1.3.0", none, unsigned_ok,
          CAUSE_NONE, "", "let through" },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fs::path path = dir / "fw.bin";
        fs::path sig_path = dir / "fw.bin.minisig";
        // The rows share one folder, so a signature left by the row before would turn an unsigned
        // case into a signed one.
        fs::remove(sig_path);
        if (r.sig != Sig::None)
            write_file(sig_path, signer.sign(r.image, "product=vesk version=" + r.version));
        // The check gets this copy from memory, and fw.bin itself is not written in this test. The
        // path serves to find the .minisig file beside it.
        std::vector<uint8_t> image = r.image;
        // Flips the first byte of the second page, at offset 128. Length and opening bytes stay
        // the same, so only the signature can tell.
        if (r.sig == Sig::Tampered)
            image[PAGE] ^= 0xFF;
        trust_set trust;
        trust_init(&trust);
        if (r.keys == Keys::Trusted)
            trust.keys[trust.count++] = signer.key();
        if (r.keys == Keys::OnlyIgnored) {
            // The note is filled in by hand and trust.count stays 0, which is the state of a key
            // folder that was found and turned down. The refusal must name that folder and the
            // reason.
            trust.notes[0].why = TRUST_IGNORED_WRITABLE;
            snprintf(trust.notes[0].path, sizeof trust.notes[0].path, "/home/maker/.config/vesk-updater/keys.d");
            trust.note_count = 1;
        }
        // `whole` is decided in one call. `first` is decided without a unit and then handed on to
        // produce `added`, and both ways must agree on every field compared below.
        preflight_plan whole, first, added;
        const std::string at = path.string();
        int rc = preflight_check(&trust, image.data(), image.size(), at.c_str(), &r.unit, &r.opt, &whole);
        int rc_first = preflight_check(&trust, image.data(), image.size(), at.c_str(), nullptr, &r.opt, &first);
        // Called even when `first` was refused, so an earlier refusal has to carry through into
        // `added` rather than be replaced by a plan.
        int rc_added = preflight_check_unit(&first, image.data(), image.size(), &r.unit, &r.opt, &added);
        for (const preflight_plan *plan : { &whole, &added }) {
            SCOPED_TRACE(plan == &whole ? "all at once" : "the unit added");
            bool refused = r.cause != CAUSE_NONE;
            EXPECT_EQ(plan->refused, refused ? 1 : 0);
            EXPECT_EQ(plan == &whole ? rc : rc_added, refused ? -1 : 0);
            EXPECT_EQ(plan->outcome.failed, refused ? 1 : 0);
            // The cause and state are compared for refusals only. STATE_UNTOUCHED holds because
            // nothing has been sent to the unit at this point.
            if (refused) {
                EXPECT_EQ(plan->outcome.cause, r.cause) << upgrade_cause_name(plan->outcome.cause);
                EXPECT_EQ(plan->outcome.state, STATE_UNTOUCHED);
            }
            EXPECT_STREQ(plan->confirm_version, r.confirm);
            EXPECT_EQ(plan->keys_configured, r.keys != Keys::None ? 1 : 0);
            // Records that the option was needed, not merely that the image is unsigned. An
            // unsigned image planned because no key is configured keeps this at 0.
            EXPECT_EQ(plan->allowed_unsigned, r.opt.allow_unsigned && r.sig != Sig::Version ? 1 : 0);
            EXPECT_NE(std::string(plan->sentence).find(r.said), std::string::npos) << plan->sentence;
        }
        // A refusal that needs no unit is found before any unit is known.
        if (r.cause == CAUSE_EMPTY_IMAGE || r.cause == CAUSE_NOT_RAW_IMAGE || r.cause == CAUSE_VERSION_TOO_LONG ||
            (r.cause >= CAUSE_UNSIGNED && r.cause <= CAUSE_SIGNATURE_FILE) || r.cause == CAUSE_NO_USABLE_KEY) {
            // The range in the condition relies on the signature causes standing next to each
            // other in the enum. Downgrades, unknown versions and page or area sizes are left out,
            // since they depend on the unit.
            EXPECT_EQ(rc_first, -1);
            EXPECT_EQ(first.outcome.cause, r.cause);
        }
        if (r.cause == CAUSE_NOT_RAW_IMAGE) {
            // Must be an assertion that stops the test, because the next line builds a search from
            // this pointer.
            ASSERT_NE(whole.format, nullptr);
            EXPECT_NE(std::string(whole.outcome.detail).find(whole.format), std::string::npos);
        }
    }
}

TEST_F(PreflightTest, AFileLargerThanAnyImageIsRefusedUnread)
{
    // The length alone refuses it: not a byte behind the pointer is looked at.
    uint8_t small[16] = {};
    preflight_plan plan;
    trust_set trust;
    trust_init(&trust);
    // Path, unit and options may all be null here.
    EXPECT_EQ(preflight_check(&trust, small, (size_t)IMAGE_FILE_MAX + 1, nullptr, nullptr, nullptr, &plan), -1);
    EXPECT_EQ(plan.outcome.cause, CAUSE_FILE_TOO_LARGE);
    EXPECT_EQ(plan.outcome.limit, IMAGE_FILE_MAX);

    const struct {
        const char *name;
        uint64_t size; // made sparse: nothing is written
        int rc;
    } rows[] = {
        { "empty", 0, PREFLIGHT_READ_OK },
        { "one page", PAGE, PREFLIGHT_READ_OK },
        { "the largest", IMAGE_FILE_MAX, PREFLIGHT_READ_OK },
        { "a byte more", (uint64_t)IMAGE_FILE_MAX + 1, PREFLIGHT_READ_TOO_LARGE },
        { "2 GiB", 2ull << 30, PREFLIGHT_READ_TOO_LARGE },
        { "5 GiB", 5ull << 30, PREFLIGHT_READ_TOO_LARGE },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fs::path path = dir / "big.bin";
        write_file(path, "");
        std::error_code failed;
        // Sets the length without writing data, so the 5 GiB row costs no real space where the
        // file system supports sparse files. The sizes above 4 GiB also show that the length is
        // not cut to 32 bits.
        fs::resize_file(path, r.size, failed);
        ASSERT_FALSE(failed) << failed.message();
        uint8_t *image = nullptr;
        uint64_t len = 0;
        EXPECT_EQ(preflight_read_file(path.string().c_str(), &image, &len), r.rc);
        // The true size is reported even when the file is refused, since the refusal below is made
        // from it.
        EXPECT_EQ(len, r.size);
        // An empty file reads successfully yet gives no buffer, so a null image alone does not
        // mean failure; the return value decides.
        EXPECT_EQ(image == nullptr, r.rc != PREFLIGHT_READ_OK || r.size == 0);
        // The caller owns the buffer. For the refused and empty rows this is free of a null
        // pointer, which does nothing.
        free(image);
        if (r.rc == PREFLIGHT_READ_TOO_LARGE) {
            preflight_refuse_size(len, &plan);
            EXPECT_EQ(plan.refused, 1);
            EXPECT_EQ(plan.outcome.cause, CAUSE_FILE_TOO_LARGE);
            // 16777216 is 16 * 1024 * 1024 written out, so a change to IMAGE_FILE_MAX needs this
            // text changed too.
            EXPECT_NE(std::string(plan.sentence).find("larger than the 16777216 bytes"), std::string::npos)
                << plan.sentence;
        }
    }
    uint8_t *image = nullptr;
    uint64_t len = 1;
    // A missing file, a folder and a null path give the same result, and none of them may set the
    // image pointer.
    EXPECT_EQ(preflight_read_file((dir / "absent.bin").string().c_str(), &image, &len), PREFLIGHT_READ_FAILED);
    EXPECT_EQ(preflight_read_file(dir.string().c_str(), &image, &len), PREFLIGHT_READ_FAILED);
    EXPECT_EQ(preflight_read_file(nullptr, &image, &len), PREFLIGHT_READ_FAILED);
    EXPECT_EQ(image, nullptr);
}

// Shows that a translation replaces the sentence's pattern before the values are put in, and that
// a short buffer cuts the finished text cleanly.
TEST_F(PreflightTest, TheSentenceInTheUsersLanguage)
{
    std::vector<uint8_t> image = raw_image(PAGE);
    fs::path path = dir / "fw.bin";
    write_file(dir / "fw.bin.minisig", signer.sign(image, "product=vesk version=1.3.0"));
    trust_set trust;
    trust_init(&trust);
    trust.keys[trust.count++] = signer.key();
    preflight_unit unit = app_running("1.2.3");
    preflight_plan plan;
    ASSERT_EQ(preflight_check(&trust, image.data(), image.size(), path.string().c_str(), &unit, nullptr, &plan), 0);
    EXPECT_EQ(std::string(plan.sentence), std::string("1.2.3 \xE2\x86\x92 1.3.0, signed by key ") + key_id);
    // Gets the English pattern and returns the translated one, or null for a text it does not
    // know. The values are named in braces, so a translation can place them in another order. It
    // captures nothing, which lets it be passed as a plain function pointer.
    auto german = [](const char *text, void *) -> const char * {
        return strstr(text, "signed by key") ? "{running} \xE2\x86\x92 {signed}, signiert mit Schlüssel {key_id}"
                                             : nullptr;
    };
    char out[PREFLIGHT_SENTENCE_MAX];
    preflight_sentence(&plan, german, nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out), std::string("1.2.3 \xE2\x86\x92 1.3.0, signiert mit Schlüssel ") + key_id);
    // Cut at every length: terminated, and never inside a character.
    std::string whole = out;
    // The last round has room for the whole text and its terminator, and there the full length is
    // required. In shorter rounds n may be less than cap - 1, because a character that does not
    // fit is left out.
    for (size_t cap = 1; cap <= whole.size() + 1; cap++) {
        std::vector<char> small(cap, 'x');
        size_t n = preflight_sentence(&plan, german, nullptr, small.data(), cap);
        EXPECT_EQ(n, strlen(small.data()));
        // What was kept has to be the beginning of the full sentence, with no mark added to show
        // the cut.
        EXPECT_EQ(whole.compare(0, n, small.data()), 0);
        EXPECT_EQ(n, cap - 1 < whole.size() ? n : whole.size()) << "a text that fits is whole";
        // A byte of the form 11xxxxxx opens a multi-byte character, such as 0xC3 in the ü of
        // Schlüssel, so it may not be the last one kept.
        EXPECT_TRUE(n == 0 || ((unsigned char)small[n - 1] & 0xC0) != 0xC0);
    }
    // The list of translatable patterns ends with a null pointer. An empty pattern would give a
    // translator nothing to look up.
    for (const char *const *text = preflight_texts(); *text; text++)
        EXPECT_NE((*text)[0], '\0');
}

} // namespace
