// Signed images: keys and signatures made by the real minisign at test time
// (and a small fixed set made by it once, for systems without the tool),
// every refusal derived from good signatures, the key folders' checks, and
// the version order.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "outcome.h"
#include "signature.h"
#include "signature_vectors.h"
#include "temp_dir.h"
#include "test_signer.h"
#include "trust.h"

namespace fs = std::filesystem;

namespace {

// The image's length as the vectors give it. check_table() halves it to pick the byte it changes,
// so it must not exceed what signature_image() returns.
const size_t IMAGE_LEN = vectors::IMAGE_LEN;
// The version that every signature in the material carries. It must agree with the -t comments in
// minisign_material(), with the fixed signatures, and with the literal "version=1.3.0" that
// check_table() swaps out.
const char SIGNED_VERSION[] = "1.3.0";
// Length of what stands before the signature proper on a decoded signature line: two algorithm
// bytes, then the key id. The edits in check_table() count on this when they touch b[1] and b[2].
const size_t ALG_AND_ID = test_signer::ALG_AND_ID;

// Everything a table row starts from: a key, another key, an image and its
// signatures by the first key, named by what their trusted comment says.
struct material {
    // Both keys are whole .pub files as text, comment line included, not decoded keys. key_id is
    // the first key's id in hex, padded with zeros to SIG_KEY_ID_HEX - 1 digits as a verdict
    // prints it.
    std::string pub, other_pub, key_id;
    std::vector<uint8_t> image;
    std::map<std::string, std::string> sigs; // "ed", "legacy", "no product", "other product"
};

// Fills the same four signature names as minisign_material(), so that check_table() can run on
// either. Adding a signature means adding it in both places and raising the count asserted there.
material fixed_material()
{
    material m;
    m.image = vectors::signature_image();
    m.key_id = vectors::KEY_ID;
    m.pub = vectors::PUB;
    m.other_pub = vectors::OTHER_PUB;
    m.sigs["ed"] = vectors::SIG_HASHED;
    m.sigs["legacy"] = vectors::SIG_LEGACY;
    m.sigs["no product"] = vectors::SIG_NO_PRODUCT;
    m.sigs["other product"] = vectors::SIG_OTHER_PRODUCT;
    return m;
}

// Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as an
// empty string, so callers notice it through the content.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces what the file held. Binary mode matters: the CRLF rows need the exact bytes they write,
// with no translation of "\n". A failed write is not reported here and shows in the check that
// reads the file.
void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Asks the shell for minisign's version. A shell that cannot find the tool returns a non-zero
// status, so "not installed" and "does not run" both come out as false.
bool have_minisign()
{
#ifdef _WIN32
    return false;
#else
    return std::system("minisign -v >/dev/null 2>&1") == 0;
#endif
}

// True when the command exits with status 0. The text goes through the shell, so callers quote
// their paths; the output is dropped to keep the test log readable.
bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A fresh folder of the test's own, removed whole at the end.
class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-sig-");
        // A fatal failure here keeps the test body from running. With an empty dir, the body's
        // paths such as dir / "fw.bin" would be relative to the working directory.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Tests change modes below and around this folder, and removal needs the owner's rights on
        // it. Both calls take an error_code, so a failed clean-up throws nothing and does not fail
        // the test.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // Two new key pairs and the four signatures, by minisign now.
    bool minisign_material(material *m)
    {
        // The quotes keep a temporary path with spaces one word for the shell. File names are
        // appended behind them, as in '/tmp/a b'/k.pub, which the shell joins again.
        std::string d = "'" + dir.string() + "'";
        m->image = vectors::signature_image();
        write_file(dir / "fw.bin", std::string(m->image.begin(), m->image.end()));
        // What differs between the four signatures: -t sets the trusted comment and -l asks for
        // the legacy form, which signs the image itself and not its hash.
        const std::map<std::string, std::string> made = {
            { "ed", "-t 'product=vesk version=1.3.0'" },
            { "legacy", "-l -t 'product=vesk version=1.3.0'" },
            { "no product", "-t 'version=1.3.0'" },
            { "other product", "-t 'product=other version=1.3.0'" },
        };
        // -W makes the keys without a password; otherwise minisign would ask for one and the test
        // would hang at the prompt. The second pair never signs: its public key serves as the key
        // that did not make the signature.
        bool ok = run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key") &&
            run("minisign -G -W -p " + d + "/o.pub -s " + d + "/o.key");
        // Every signature is written to the same s.minisig, so it has to be read back before the
        // next round. After a failure `ok` short-circuits and no more commands run; the map then
        // holds old or empty text, which is why callers must check the return value.
        for (const auto &sig : made) {
            ok = ok && run("minisign -S -s " + d + "/k.key -m " + d + "/fw.bin -x " + d + "/s.minisig " + sig.second);
            m->sigs[sig.first] = read_file(dir / "s.minisig");
        }
        m->pub = read_file(dir / "k.pub");
        m->other_pub = read_file(dir / "o.pub");
        // minisign names its key in the key file's untrusted comment, in hex
        // without leading zeros.
        std::string comment = m->pub.substr(0, m->pub.find('\n'));
        // The id is the last word of the comment line, so everything behind the last space is
        // taken.
        std::string hex = comment.substr(comment.rfind(' ') + 1);
        // SIG_KEY_ID_HEX counts the closing NUL, hence the - 1. With 16 digits wanted,
        // "807060504030201" has 15 and becomes "0807060504030201". Without the padding, about one
        // new key in sixteen would fail the comparison with the verdict's id.
        m->key_id = hex.size() < SIG_KEY_ID_HEX - 1 ? std::string(SIG_KEY_ID_HEX - 1 - hex.size(), '0') + hex : hex;
        return ok;
    }

    // Made anew by SetUp() for every test. All files a test writes belong below it, since
    // TearDown() removes nothing else.
    fs::path dir;
};

// getline() drops the "\n", so "a\nb" and "a\nb\n" give the same two lines, while a "\r" stays at
// the end of its line. For a signature the lines are: untrusted comment, signature, trusted
// comment, global signature.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Puts a line end after every line, the last one too. joined(lines_of(x)) therefore equals x just
// when x ends in "\n".
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The signature line decoded, changed by `edit`, and encoded again.
template <typename Edit> std::string edit_sig_line(const std::string &sig, Edit edit)
{
    std::vector<std::string> lines = lines_of(sig);
    uint8_t bytes[ALG_AND_ID + SIG_BYTES];
    size_t got = 0;
    // No characters are set to be ignored and no end pointer is asked for, so libsodium fails
    // unless the whole line is base64. A line that fails gives an empty text instead of a
    // signature.
    if (sodium_base642bin(bytes, sizeof bytes, lines[1].data(), lines[1].size(), nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return "";
    // The edit works in place on the decoded bytes and cannot change their number. Only this line
    // is rebuilt; the comments and the global signature go back as they were.
    edit(bytes);
    lines[1] = test_signer::base64(bytes, sizeof bytes);
    return joined(lines);
}

// Changes every occurrence and goes on behind the inserted text. Looking again from `at` would
// never end for "\n" to "\r\n", because the new text contains the old. `from` must not be empty,
// and a `from` that does not occur leaves the text as it is.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct verdict_row {
    const char *name;
    int want;
    sig_verdict got;
};

// A key that does not parse is recorded as a failure, but the test goes on with whatever the key
// then holds, zeros to begin with.
sig_key key_of(const std::string &pub)
{
    sig_key key = {};
    EXPECT_EQ(sig_parse_public_key(pub.data(), pub.size(), &key), 0);
    return key;
}

// One table for every way an image is let through or refused, from good
// material; no row may ever give SIG_ACCEPTED by accident.
void check_table(const material &m)
{
    // The rows look the signatures up with at(), which throws on a name that is not there.
    // Stopping here gives a readable failure instead.
    ASSERT_EQ(m.sigs.size(), 4u);
    const sig_key trusted = key_of(m.pub), other = key_of(m.other_pub);
    std::vector<uint8_t> altered = m.image;
    // Flipping one bit is sure to change the byte, whatever its value was; assigning a constant
    // could leave it the same.
    altered[IMAGE_LEN / 2] ^= 0x01;
    const std::string &ed = m.sigs.at("ed"), &legacy = m.sigs.at("legacy");
    std::vector<std::string> long_comment = lines_of(ed), bad_base64 = lines_of(ed);
    // The filler alone is SIG_LINE_MAX long, so the line is over the limit however short the
    // comment before it is.
    long_comment[0] += std::string(SIG_LINE_MAX, 'x');
    // '!' is not in the base64 alphabet, so the signature line keeps its length and fails in
    // decoding alone.
    bad_base64[1][10] = '!';

    struct row {
        const char *name;
        // Null stands for an empty set of keys: the call below then passes a count of 0.
        const sig_key *key;
        const std::vector<uint8_t> *image;
        const char *sig; // NULL: no signature file
        // The text that is passed when `sig` is not null. An empty text with a non-null `sig` is
        // an empty signature file, which is malformed and not the same as no signature.
        std::string sig_text;
        int want;
        // 0 where the verdict names no algorithm, which are the rows for no keys, no signature and
        // a malformed file. The check of the key id's length below hangs on this value as well.
        uint16_t algorithm;
    };
    const std::string uncommented = ed.substr(ed.find('\n') + 1);
    // "Base64 of the wrong length" strips the padding from the global signature alone: its 64
    // bytes are 21 groups of three and one byte over, which ends in "==", while the 74 bytes of
    // the signature line leave two over and end in a single "=". Each changed signature starts
    // from "ed", so a row differs from the accepted one in one point.
    const row rows[] = {
        { "accepted, hashed", &trusted, &m.image, "", ed, SIG_ACCEPTED, SIG_ALG_HASHED },
        { "accepted, legacy", &trusted, &m.image, "", legacy, SIG_ACCEPTED, SIG_ALG_LEGACY },
        { "no key trusted", nullptr, &m.image, "", ed, SIG_NO_KEYS, 0 },
        { "one image byte changed, hashed", &trusted, &altered, "", ed, SIG_BAD_SIGNATURE, SIG_ALG_HASHED },
        { "one image byte changed, legacy", &trusted, &altered, "", legacy, SIG_BAD_SIGNATURE, SIG_ALG_LEGACY },
        { "one trusted comment byte changed", &trusted, &m.image, "", replaced(ed, "version=1.3.0", "version=1.4.0"),
          SIG_BAD_SIGNATURE, SIG_ALG_HASHED },
        { "another key", &other, &m.image, "", ed, SIG_UNKNOWN_KEY, SIG_ALG_HASHED },
        { "key id changed", &trusted, &m.image, "", edit_sig_line(ed, [](uint8_t *b) { b[2] ^= 0x80; }),
          SIG_UNKNOWN_KEY, SIG_ALG_HASHED },
        { "truncated inside the global signature", &trusted, &m.image, "", ed.substr(0, ed.size() - 10), SIG_MALFORMED,
          0 },
        { "truncated after the trusted comment", &trusted, &m.image, "",
          joined({ lines_of(ed)[0], lines_of(ed)[1], lines_of(ed)[2] }), SIG_MALFORMED, 0 },
        { "empty", &trusted, &m.image, "", "", SIG_MALFORMED, 0 },
        { "CRLF line ends", &trusted, &m.image, "", replaced(ed, "\n", "\r\n"), SIG_MALFORMED, 0 },
        { "bad base64", &trusted, &m.image, "", joined(bad_base64), SIG_MALFORMED, 0 },
        { "base64 of the wrong length", &trusted, &m.image, "", replaced(ed, "==\n", "\n"), SIG_MALFORMED, 0 },
        { "oversize line", &trusted, &m.image, "", joined(long_comment), SIG_MALFORMED, 0 },
        { "no untrusted comment", &trusted, &m.image, "", uncommented, SIG_MALFORMED, 0 },
        { "more after the global signature", &trusted, &m.image, "", ed + "\n", SIG_MALFORMED, 0 },
        { "unknown algorithm bytes", &trusted, &m.image, "", edit_sig_line(ed, [](uint8_t *b) { b[1] = 'X'; }),
          SIG_MALFORMED, 0 },
        { "product missing", &trusted, &m.image, "", m.sigs.at("no product"), SIG_WRONG_PRODUCT, SIG_ALG_HASHED },
        { "another product", &trusted, &m.image, "", m.sigs.at("other product"), SIG_WRONG_PRODUCT, SIG_ALG_HASHED },
        { "no signature, a key trusted", &trusted, &m.image, nullptr, "", SIG_UNSIGNED, 0 },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Left without a value, so the checks below also require sig_check() to fill in the
        // result, algorithm, detail and key id on every path, early refusals included.
        sig_verdict v;
        // data() of an empty string is still not null, and that is what tells an empty signature
        // file from none at all.
        const char *text = r.sig ? r.sig_text.data() : nullptr;
        int rc = sig_check(r.key, r.key ? 1 : 0, r.image->data(), r.image->size(), text, r.sig_text.size(), &v);
        EXPECT_EQ(rc, r.want);
        EXPECT_EQ(v.result, r.want);
        EXPECT_EQ(v.algorithm, r.algorithm);
        // Both directions are tested: a malformed file must say what is wrong with it, and every
        // other verdict must leave the detail empty.
        EXPECT_EQ(v.detail[0] != '\0', r.want == SIG_MALFORMED) << v.detail;
        // These verdicts are reached with a signature by the trusted key, so the signer's id and
        // version can be compared with the material. In the "key id changed" row, for one, the id
        // differs from m.key_id by design.
        if (r.want == SIG_ACCEPTED || r.want == SIG_WRONG_PRODUCT) {
            EXPECT_STREQ(v.key_id, m.key_id.c_str());
            EXPECT_STREQ(v.version, SIGNED_VERSION);
        }
        // The id is printed in full or not at all: 16 digits when an algorithm was read, otherwise
        // empty.
        EXPECT_EQ(strlen(v.key_id), r.algorithm != 0 ? (size_t)SIG_KEY_ID_HEX - 1 : 0u);
    }

    // Every shorter copy of a good file is refused as malformed, except the
    // one that lacks only the last line end.
    for (size_t len = 0; len + 1 < ed.size(); len++) {
        SCOPED_TRACE(len);
        sig_verdict v;
        EXPECT_EQ(sig_check(&trusted, 1, m.image.data(), m.image.size(), ed.data(), len, &v), SIG_MALFORMED);
    }
    sig_verdict v;
    EXPECT_EQ(sig_check(&trusted, 1, m.image.data(), m.image.size(), ed.data(), ed.size() - 1, &v), SIG_ACCEPTED);
    sig_verdict product;
    // A refusal for the product must still hand back the product that was signed for, so that a
    // message can name it.
    sig_check(&trusted, 1, m.image.data(), m.image.size(), m.sigs.at("other product").data(),
              m.sigs.at("other product").size(), &product);
    EXPECT_STREQ(product.product, "other");
}

TEST_F(SignatureTest, RefusalsOnSignaturesMadeByMinisign)
{
    // GTEST_SKIP() leaves the test here. The same table still runs on the fixed signatures in the
    // next test.
    if (!have_minisign())
        GTEST_SKIP() << "minisign is not installed (scripts/setup.sh test installs it)";
    material m;
    // Fatal, since the table would otherwise run on empty keys and signatures and bury the cause
    // under many failures.
    ASSERT_TRUE(minisign_material(&m));
    check_table(m);
}

TEST_F(SignatureTest, RefusalsOnFixedSignatures)
{
    check_table(fixed_material());
}

TEST_F(SignatureTest, ASignatureAmongSeveralKeysWithTheSameId)
{
    // A second key that claims the signer's id must not hide the real one.
    material m = fixed_material();
    // The altered copy comes first on purpose of the order: a check that stops at the first key
    // with the right id would meet the wrong key and refuse.
    sig_key keys[2] = { key_of(m.pub), key_of(m.pub) };
    keys[0].public_key[0] ^= 0x01;
    sig_verdict v;
    EXPECT_EQ(sig_check(keys, 2, m.image.data(), m.image.size(), m.sigs["ed"].data(), m.sigs["ed"].size(), &v),
              SIG_ACCEPTED);
    // With a count of 1 just the altered key is seen. Its id matches, so the verdict is a bad
    // signature and not an unknown key.
    EXPECT_EQ(sig_check(keys, 1, m.image.data(), m.image.size(), m.sigs["ed"].data(), m.sigs["ed"].size(), &v),
              SIG_BAD_SIGNATURE);
}

TEST_F(SignatureTest, TheVerdictComesThroughTheTrustSetAndTheFileBeside)
{
    material m = fixed_material();
    fs::path image = dir / "fw.bin", key = dir / "maker.pub";
    write_file(key, m.pub);
    char sig_path[TRUST_PATH_MAX];
    ASSERT_EQ(sig_path_for(image.string().c_str(), sig_path, sizeof sig_path), 0);
    EXPECT_EQ(std::string(sig_path), image.string() + SIG_SUFFIX);
    char short_path[TRUST_PATH_MAX] = "x";
    // The room holds the image path and its NUL but not the suffix. The call must fail and empty
    // the buffer; a path cut short could name some other file, here the image itself.
    EXPECT_EQ(sig_path_for(image.string().c_str(), short_path, image.string().size() + 1), -1);
    EXPECT_STREQ(short_path, "");
    write_file(sig_path, m.sigs["ed"]);

    char text[SIG_FILE_MAX];
    size_t len = 0;
    ASSERT_EQ(sig_read_text(sig_path, text, sizeof text, &len), 0);
    // A file that is not there and one that cannot be used have different codes, because the first
    // leads to "unsigned" and the second to "malformed". Too little room counts as a failure, not
    // as a shorter text.
    EXPECT_EQ(sig_read_text((dir / "missing.minisig").string().c_str(), text, sizeof text, &len), SIG_READ_MISSING);
    EXPECT_EQ(sig_read_text(sig_path, text, 10, &len), SIG_READ_FAILED);
    EXPECT_EQ(sig_read_text(dir.string().c_str(), text, sizeof text, &len), SIG_READ_FAILED);
    // Read once more because the failed reads above were given the same buffer and length, which
    // trust_check() uses below.
    ASSERT_EQ(sig_read_text(sig_path, text, sizeof text, &len), 0);

    trust_set trust;
    trust_init(&trust);
    sig_verdict v;
    // The signature is good, but with no key in the set the answer is SIG_NO_KEYS.
    EXPECT_EQ(trust_check(&trust, m.image.data(), m.image.size(), text, len, &v), SIG_NO_KEYS);
    ASSERT_EQ(trust_add_key_file(&trust, key.string().c_str()), 0);
    // Two files that give no key: one that is not there and one that holds a signature. Each
    // leaves a note, in the order of the calls, and neither changes the count of keys.
    EXPECT_EQ(trust_add_key_file(&trust, (dir / "none.pub").string().c_str()), -1);
    EXPECT_EQ(trust_add_key_file(&trust, sig_path), -1);
    EXPECT_EQ(trust.count, 1u);
    ASSERT_EQ(trust.note_count, 2u);
    EXPECT_EQ(trust.notes[0].why, TRUST_IGNORED_UNREADABLE);
    EXPECT_EQ(trust.notes[1].why, TRUST_IGNORED_BAD_KEY);
    EXPECT_EQ(std::string(trust.notes[1].path), sig_path);
    // Notes about other files do not get in the way of a key that was loaded. Compare the folder
    // test below, where a note without any key gives SIG_NO_USABLE_KEY.
    EXPECT_EQ(trust_check(&trust, m.image.data(), m.image.size(), text, len, &v), SIG_ACCEPTED);
    EXPECT_STREQ(v.key_id, m.key_id.c_str());
    EXPECT_STREQ(v.version, SIGNED_VERSION);

    // The file beside the image: there, missing, or too large to be one.
    const std::string image_path = image.string();
    EXPECT_EQ(trust_check_beside(&trust, m.image.data(), m.image.size(), image_path.c_str(), &v), SIG_ACCEPTED);
    EXPECT_STREQ(v.version, SIGNED_VERSION);
    // The file starts with the good signature but is longer than SIG_FILE_MAX. It has to be
    // refused whole; reading just the part that fits is not an option.
    write_file(sig_path, m.sigs["ed"] + std::string(SIG_FILE_MAX, '\n'));
    EXPECT_EQ(trust_check_beside(&trust, m.image.data(), m.image.size(), image_path.c_str(), &v), SIG_MALFORMED);
    EXPECT_STRNE(v.detail, "");
    fs::remove(sig_path);
    EXPECT_EQ(trust_check_beside(&trust, m.image.data(), m.image.size(), image_path.c_str(), &v), SIG_UNSIGNED);
    // With neither a key nor a signature file, the lack of keys is reported first.
    trust_init(&trust);
    EXPECT_EQ(trust_check_beside(&trust, m.image.data(), m.image.size(), image_path.c_str(), &v), SIG_NO_KEYS);
}

TEST(Signature, PublicKeyFilesThatAreNotKeys)
{
    const std::string pub = fixed_material().pub;
    std::vector<std::string> lines = lines_of(pub);
    // The rows that edit the key line need it to start with "RWS" in the fixed key; with another
    // key replaced() would change nothing and those rows would see 0. Unlike a signature file, a
    // key file may have CRLF line ends, but a lone CR is still refused.
    const struct {
        const char *name;
        std::string text;
        int want;
    } rows[] = {
        { "a key", pub, 0 },
        { "a key without its last line end", pub.substr(0, pub.size() - 1), 0 },
        { "empty", "", SIG_MALFORMED },
        { "comment only", lines[0] + "\n", SIG_MALFORMED },
        { "CRLF, as minisign reads it", replaced(pub, "\n", "\r\n"), 0 },
        { "a CR inside a line", replaced(pub, "\nRWS", "\nRW\rS"), SIG_MALFORMED },
        { "a CR without its LF at the end", replaced(pub, "\n", "\r\n") + "\r", SIG_MALFORMED },
        { "bad base64", replaced(pub, "\nRWS", "\nR*S"), SIG_MALFORMED },
        { "a signature's algorithm", replaced(pub, "\nRWS", "\nRUS"), SIG_MALFORMED },
        { "no comment", lines[1] + "\n", SIG_MALFORMED },
        { "more lines", pub + lines[1] + "\n", SIG_MALFORMED },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sig_key key;
        EXPECT_EQ(sig_parse_public_key(r.text.data(), r.text.size(), &key), r.want);
    }
}

TEST(Signature, TrustedCommentsAreReadAsWordsAndCleaned)
{
    // Signs in the test process with a key of its own, so any comment can carry a valid signature,
    // even one that minisign would not be given on a command line.
    const test_signer signer;
    ASSERT_TRUE(signer.ready);
    const sig_key key = signer.key();
    const std::vector<uint8_t> image = vectors::signature_image();
    // "product=vesk " is 13 characters, so with this filler the comment is exactly SIG_COMMENT_MAX
    // long. The next row puts one more 'x' in and goes over the limit.
    const std::string filler(SIG_COMMENT_MAX - strlen("product=vesk "), 'x');
    // The expected texts show that words are taken from left to right and what was read stays:
    // with the version given twice the verdict keeps "1", and with the product twice the version
    // behind it is never reached. A version of SIG_TEXT_MAX characters leaves no room for the NUL
    // and is refused, not cut.
    const struct {
        const char *name;
        std::string comment;
        int want;
        const char *version, *product;
    } rows[] = {
        { "the usual", "product=vesk version=1.3.0", SIG_ACCEPTED, "1.3.0", "vesk" },
        { "tabs and minisign's own words", "timestamp:1700000000\tproduct=vesk\tversion=2.0\tfile:fw.bin", SIG_ACCEPTED,
          "2.0", "vesk" },
        { "control characters", "version=1.3\x1b[2J product=vesk", SIG_ACCEPTED, "1.3?[2J", "vesk" },
        { "UTF-8 kept", "product=vesk version=1.3-\xc3\x9f", SIG_ACCEPTED, "1.3-\xc3\x9f", "vesk" },
        { "not UTF-8", "product=vesk version=1.3\xff\xfe", SIG_ACCEPTED, "1.3??", "vesk" },
        { "no version", "product=vesk", SIG_ACCEPTED, "", "vesk" },
        { "the longest comment", "product=vesk " + filler, SIG_ACCEPTED, "", "vesk" },
        { "a comment too long", "product=vesk x" + filler, SIG_MALFORMED, "", "" },
        { "a version too long", "product=vesk version=" + std::string(SIG_TEXT_MAX, '1'), SIG_MALFORMED, "", "vesk" },
        { "the product twice", "product=vesk product=vesk version=1", SIG_MALFORMED, "", "vesk" },
        { "the version twice", "product=vesk version=1 version=2", SIG_MALFORMED, "1", "vesk" },
        { "capitals", "product=Vesk version=1", SIG_WRONG_PRODUCT, "1", "Vesk" },
        { "a longer name", "product=vesk2 version=1", SIG_WRONG_PRODUCT, "1", "vesk2" },
        { "an empty product", "product= version=1", SIG_WRONG_PRODUCT, "1", "" },
        { "an empty comment", "", SIG_WRONG_PRODUCT, "", "" },
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The comment is signed as it stands, so a refusal comes from its words or its length and
        // not from a signature that fails.
        const std::string sig = signer.sign(image, r.comment);
        sig_verdict v;
        EXPECT_EQ(sig_check(&key, 1, image.data(), image.size(), sig.data(), sig.size(), &v), r.want);
        EXPECT_STREQ(v.version, r.version);
        EXPECT_STREQ(v.product, r.product);
        // The test signer's id. A comment over the limit is refused with no id in the verdict,
        // while the other malformed rows still name the signer.
        EXPECT_STREQ(v.key_id, r.want == SIG_MALFORMED && r.comment.size() > SIG_COMMENT_MAX ? "" : "0807060504030201");
    }
}

// Each refusal becomes the outcome every front end shows, naming the signer.
TEST(Signature, RefusalsAsOutcomes)
{
    struct Row {
        int32_t result;
        const char *cause;
    } rows[] = {
        { SIG_UNSIGNED, "unsigned" },        { SIG_BAD_SIGNATURE, "bad-signature" },
        { SIG_UNKNOWN_KEY, "unknown-key" },  { SIG_WRONG_PRODUCT, "wrong-product" },
        { SIG_MALFORMED, "signature-file" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cause);
        // Filled by hand, without a signature behind it: what is tested is the way the verdict's
        // fields are carried over to the outcome.
        sig_verdict v = {};
        v.result = row.result;
        strcpy(v.key_id, "3E14D50D1B984340");
        strcpy(v.version, "1.3.0");
        upgrade_outcome o;
        sig_refusal_outcome(&v, &o);
        EXPECT_STREQ(upgrade_cause_name(o.cause), row.cause);
        EXPECT_EQ(o.step, STEP_SIGNATURE);
        // An image refused for its signature has not reached the device, and the outcome has to
        // say so.
        EXPECT_EQ(o.state, STATE_UNTOUCHED);
        EXPECT_STREQ(o.key_id, "3E14D50D1B984340");
        EXPECT_STREQ(o.signed_version, "1.3.0");
        EXPECT_NE(o.detail[0], '\0');
    }
}

TEST(Signature, VersionOrder)
{
    // Parts are compared as numbers, so 10 comes after 9, and parts that are not given count as 0.
    // The long row is beyond what 64 bits can hold, so converting the parts to integers would not
    // do. Anything but digits and single dots between them has no order.
    const struct {
        const char *a, *b;
        int want;
    } rows[] = {
        { "1.10.0", "1.9.3", VERSION_NEWER },
        { "1.9.3", "1.10.0", VERSION_OLDER },
        { "1.3.0", "1.3", VERSION_SAME },
        { "1.3", "1.3.0.0", VERSION_SAME },
        { "01.003", "1.3", VERSION_SAME },
        { "1.3.1", "1.3", VERSION_NEWER },
        { "2", "10", VERSION_OLDER },
        { "99999999999999999999999.1", "99999999999999999999998.9", VERSION_NEWER },
        { "0", "0.0.0", VERSION_SAME },
        { "1.3.0-rc1", "1.3.0", VERSION_UNCOMPARABLE },
        { "v1.3", "1.3", VERSION_UNCOMPARABLE },
        { "1..3", "1.3", VERSION_UNCOMPARABLE },
        { "1.3.", "1.3", VERSION_UNCOMPARABLE },
        { ".1", "1", VERSION_UNCOMPARABLE },
        { "", "1", VERSION_UNCOMPARABLE },
        { nullptr, "1", VERSION_UNCOMPARABLE },
    };
    for (const auto &r : rows) {
        // Making a std::string from a null pointer is undefined, so the null row gets a name of
        // its own.
        SCOPED_TRACE(std::string(r.a ? r.a : "(null)") + " vs " + r.b);
        EXPECT_EQ(version_compare(r.a, r.b), r.want);
    }
    // The first version is the one being left, the second the one being put in its place. The same
    // version is no downgrade, and a version that cannot be compared gives "unknown" rather than
    // "no".
    EXPECT_EQ(version_downgrade("1.10.0", "1.9.3"), DOWNGRADE_YES);
    EXPECT_EQ(version_downgrade("1.9.3", "1.10.0"), DOWNGRADE_NO);
    EXPECT_EQ(version_downgrade("1.3.0", "1.3.0"), DOWNGRADE_NO);
    EXPECT_EQ(version_downgrade("unknown", "1.3.0"), DOWNGRADE_UNKNOWN);
    EXPECT_EQ(version_downgrade("1.3.0", ""), DOWNGRADE_UNKNOWN);
}

#ifndef _WIN32
// The key folders: a folder or file someone else could have written is
// passed over, and a note names it.
TEST_F(SignatureTest, KeyFoldersOnlyTheirOwnerCouldHaveWritten)
{
    const std::string pub = fixed_material().pub;
    fs::path keys = dir / "vesk-updater" / "keys.d";
    fs::create_directories(keys);
    write_file(keys / "maker.pub", pub);
    write_file(keys / "notes.txt", "not a key\n");
    chmod(keys.c_str(), 0755);
    chmod((keys / "maker.pub").c_str(), 0644);
    // trust_load_user() finds vesk-updater/keys.d below this folder, so the test never reads the
    // real user's keys.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    struct row {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture anything. They get the folder as
        // an argument and build the key text anew where they need it.
        void (*change)(const fs::path &keys);
        int added;
        int32_t why;       // the one note expected, 0 for none
        const char *noted; // under `keys`, "" for the folder itself
    };
    const row rows[] = {
        { "the user's own folder", [](const fs::path &) {}, 1, 0, "" },
        { "a folder writable by others", [](const fs::path &k) { chmod(k.c_str(), 0777); }, 0, TRUST_IGNORED_WRITABLE,
          "" },
        { "a folder writable by its group", [](const fs::path &k) { chmod(k.c_str(), 0775); }, 0,
          TRUST_IGNORED_WRITABLE, "" },
        { "a key file writable by others", [](const fs::path &k) { chmod((k / "maker.pub").c_str(), 0666); }, 0,
          TRUST_IGNORED_WRITABLE, "maker.pub" },
        { "a key file that is a link",
          [](const fs::path &k) {
              // The content stays a good key; being a link is the only thing wrong. The file it
              // points to has no .pub ending, and the single note expected must name the link.
              fs::rename(k / "maker.pub", k / "real");
              fs::create_symlink(k / "real", k / "maker.pub");
          },
          0, TRUST_IGNORED_NOT_FILE, "maker.pub" },
        { "a key file that is no key", [](const fs::path &k) { write_file(k / "maker.pub", "junk\n"); }, 0,
          TRUST_IGNORED_BAD_KEY, "maker.pub" },
        { "the folder is a link",
          [](const fs::path &k) {
              fs::rename(k, k.parent_path() / "real.d");
              fs::create_directory_symlink(k.parent_path() / "real.d", k);
          },
          0, TRUST_IGNORED_NOT_FILE, "" },
        { "a key file with CRLF line ends",
          [](const fs::path &k) { write_file(k / "maker.pub", replaced(fixed_material().pub, "\n", "\r\n")); }, 1, 0,
          "" },
        // An empty folder configures no key, whatever its mode.
        { "an empty folder writable by others",
          [](const fs::path &k) {
              fs::remove(k / "maker.pub");
              chmod(k.c_str(), 0777);
          },
          0, 0, "" },
        { "an empty folder that is a link",
          [](const fs::path &k) {
              fs::remove(k / "maker.pub");
              fs::rename(k, k.parent_path() / "real.d");
              fs::create_directory_symlink(k.parent_path() / "real.d", k);
          },
          0, 0, "" },
    };
    const material m = fixed_material();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ignored;
        // A row may have renamed the folder or put a link in its place, so all of vesk-updater
        // goes, with the real.d beside it, and is built again.
        fs::remove_all(keys.parent_path(), ignored);
        fs::create_directories(keys);
        write_file(keys / "maker.pub", pub);
        // Modes are set outright because those of new files and folders depend on the umask, and a
        // umask of 002 would leave them writable by the group.
        chmod(keys.c_str(), 0755);
        chmod((keys / "maker.pub").c_str(), 0644);
        r.change(keys);
        trust_set trust;
        trust_init(&trust);
        EXPECT_EQ(trust_load_user(&trust), r.added);
        EXPECT_EQ(trust.count, (uint32_t)r.added);
        // Fatal, because the lines below read notes[0].
        ASSERT_EQ(trust.note_count, r.why ? 1u : 0u);
        if (r.why) {
            EXPECT_EQ(trust.notes[0].why, r.why);
            fs::path noted = r.noted[0] ? keys / r.noted : keys;
            EXPECT_EQ(std::string(trust.notes[0].path), noted.string());
        }
        // A key meant to be trusted and passed over lets nothing through.
        EXPECT_EQ(trust_configured(&trust), r.added || r.why ? 1 : 0);
        const std::string &sig = m.sigs.at("ed");
        sig_verdict v;
        // Three cases. A loaded key accepts; a key passed over, as with mode 0777, gives
        // SIG_NO_USABLE_KEY; an empty folder gives SIG_NO_KEYS. Keeping the last two apart stops a
        // rejected key from looking like a set-up without keys.
        int want = r.added ? SIG_ACCEPTED : r.why ? SIG_NO_USABLE_KEY : SIG_NO_KEYS;
        EXPECT_EQ(trust_check(&trust, m.image.data(), m.image.size(), sig.data(), sig.size(), &v), want);
        // Without a signature, "unsigned" is the answer only if there is a key to check with;
        // otherwise the verdict about the keys stands.
        EXPECT_EQ(trust_check(&trust, m.image.data(), m.image.size(), nullptr, 0, &v), r.added ? SIG_UNSIGNED : want);
        if (r.why) {
            char said[OUTCOME_DETAIL_MAX];
            trust_ignored_text(&trust, said, sizeof said);
            EXPECT_NE(std::string(said).find(std::string("was ignored: ") + trust_note_text(r.why)), std::string::npos)
                << said;
        }
    }

    // The system's folder must be root's: one made by anyone else is passed over.
    fs::remove_all(keys.parent_path());
    fs::create_directories(keys);
    write_file(keys / "maker.pub", pub);
    chmod(keys.c_str(), 0755);
    chmod((keys / "maker.pub").c_str(), 0644);
    trust_set trust;
    // Only root can make a folder that belongs to root, so the accepted case runs for root alone,
    // who then gives the folder away. For anyone else the folder already has the wrong owner.
    if (geteuid() == 0) {
        trust_init(&trust);
        EXPECT_EQ(trust_load_system(&trust, keys.c_str()), 1);
        ASSERT_EQ(chown(keys.c_str(), 65534, 65534), 0);
    }
    trust_init(&trust);
    EXPECT_EQ(trust_load_system(&trust, keys.c_str()), 0);
    ASSERT_EQ(trust.note_count, 1u);
    EXPECT_EQ(trust.notes[0].why, TRUST_IGNORED_OWNER);
    // A system folder that does not exist is normal: no key and no note, so it does not count as a
    // key that was passed over.
    trust_init(&trust);
    EXPECT_EQ(trust_load_system(&trust, (dir / "nowhere").c_str()), 0);
    EXPECT_EQ(trust.note_count, 0u);
    // The variable belongs to the whole process; left set, it would point later tests at a folder
    // that is gone.
    unsetenv("XDG_CONFIG_HOME");
}
#endif

} // namespace
