#include <gtest/gtest.h>

#include <string>

#include "safe_text.h"

// Device strings reach a terminal, a window title and JSON: nothing in them
// may act as a control sequence or reorder or hide the text around it, and
// plain text passes unchanged.
TEST(SafeText, ControlCharactersAreReplaced)
{
    struct Row {
        const char *name;
        const wchar_t *in;
        const wchar_t *out;
    } rows[] = {
        { "plain", L"VSIM00000001", L"VSIM00000001" },
        { "terminal title", L"\x1b]0;pwned\x07", L"?]0;pwned?" },
        { "carriage return", L"A\rUpgrade Successfull", L"A?Upgrade Successfull" },
        { "DEL and C1 CSI",
          L"a\x7f\x9b"
          L"2J",
          L"a??2J" },
        { "right-to-left override",
          L"A\x202E"
          L"B-LMX",
          L"A?B-LMX" },
        { "bidi marks, embeddings and isolates",
          L"\x200E"
          L"A\x200F\x202A\x202B\x202C\x202D\x2066\x2067\x2068"
          L"B\x2069",
          L"?A????????B?" },
        { "zero-width characters, the byte-order mark and the Arabic letter mark",
          L"A\x200B\x200C\x200D"
          L"B\x2060\x2061\x2062\x2063\x2064\xFEFF\x061C",
          L"A???B???????" },
        // Where wchar_t holds UTF-16, each half of its pair is marked.
        { "a tag character", L"A\U000E0041", sizeof(wchar_t) == 2 ? L"A??" : L"A?" },
        { "neighbours of format characters stay", L"\x2010\x2027\x2030\xFEFE", L"\x2010\x2027\x2030\xFEFE" },
        { "non-ASCII letters stay", L"Vesk \x00e9\x4e2d", L"Vesk \x00e9\x4e2d" },
        { "null reads as empty", nullptr, L"" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wchar_t out[32];
        size_t n = safe_wide(row.in, out, 32);
        EXPECT_EQ(std::wstring(out), std::wstring(row.out));
        EXPECT_EQ(n, wcslen(row.out));
    }
}

TEST(SafeText, WideCopyIsCutToItsRoomAndTerminated)
{
    wchar_t out[4] = { L'x', L'x', L'x', L'x' };
    EXPECT_EQ(safe_wide(L"ABCDEFG", out, 4), 3u);
    EXPECT_EQ(std::wstring(out), L"ABC");
    EXPECT_EQ(safe_wide(L"ABC", out, 0), 0u);
}

TEST(SafeText, NarrowAndUtf8)
{
    char path[8];
    EXPECT_EQ(safe_narrow("/dev/\x1b[2Jx", path, sizeof path), 7u);
    EXPECT_EQ(std::string(path), "/dev/?[");

    // C1 controls are two bytes in UTF-8; both go, so the length holds.  A
    // lone byte from 0x80 to 0x9F is one to a terminal that reads 8 bits.
    struct Row {
        const char *name;
        std::string in, out;
    } rows[] = {
        { "C0, DEL and two-byte C1", "1.\033[0m\302\2332\303\251\007\177", "1.?[0m??2\303\251??" },
        { "a lone CSI byte", "1.\2332J", "1.?2J" },
        { "C1 bytes in a sequence cut short", "\342\233x\360\237\230", "\342?x\360??" },
        { "other broken bytes stay", "\xff\xc0\xa0", "\xff\xc0\xa0" },
        { "three and four bytes kept", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80" },
        // Format characters are marked byte by byte, as the C1 controls.
        { "right-to-left override", "1.\342\200\2560.2", "1.???0.2" },
        { "left-to-right mark and isolate", "\342\200\216A\342\201\246", "???A???" },
        { "Arabic letter mark", "\330\2341", "??1" },
        { "byte-order mark and word joiner", "\357\273\277\342\201\240x", "??????x" },
        { "a tag character", "v\363\240\201\201", "v????" },
        { "a hyphen beside them stays", "\342\200\220\342\200\213", "\342\200\220???" },
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        safe_utf8(reinterpret_cast<uint8_t *>(&row.in[0]), row.in.size());
        EXPECT_EQ(row.in, row.out);
    }
}

// A writer that escapes instead (JSON) learns which characters to escape,
// and how long each is.
TEST(SafeText, ControlCharactersOfUtf8ForAnEscapingWriter)
{
    struct Row {
        const char *name;
        std::string text;
        int32_t control;
        size_t n;
    } rows[] = {
        { "a letter", "A\342\200\256", -1, 1 },
        { "a C0 control", "\033[", 0x1B, 1 },
        { "a C1 control", "\302\233x", 0x9B, 2 },
        { "right-to-left override", "\342\200\256x", 0x202E, 3 },
        { "a tag character", "\363\240\201\201", 0xE0041, 4 },
        { "a euro sign", "\342\202\254", -1, 3 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t n = 0;
        EXPECT_EQ(safe_utf8_control(row.text.data(), row.text.size(), &n), row.control);
        EXPECT_EQ(n, row.n);
    }
}
