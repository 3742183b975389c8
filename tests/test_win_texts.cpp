// The Win32 window's texts: the table made from the Qt window's catalogue
// at build time says what lrelease would make of it, message for message,
// and the device side's sentences are all in it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "outcome.h"
#include "preflight.h"
#include "texts.h"

namespace {

// The catalogue, read here by a reader of its own, so that the table's
// maker is checked against another reading of the same file.
std::string readCatalogue()
{
    std::string path = VESK_TS_PATH;
    // Under wine a path of the build machine lies on drive Z:.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f && !path.empty() && path[0] == '/')
        f = fopen(("Z:" + path).c_str(), "rb");
    if (!f)
        return std::string();
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

void appendUtf8(std::string *out, unsigned long cp)
{
    if (cp < 0x80) {
        *out += (char)cp;
    } else if (cp < 0x800) {
        *out += (char)(0xC0 | (cp >> 6));
        *out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += (char)(0xE0 | (cp >> 12));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    } else {
        *out += (char)(0xF0 | (cp >> 18));
        *out += (char)(0x80 | ((cp >> 12) & 0x3F));
        *out += (char)(0x80 | ((cp >> 6) & 0x3F));
        *out += (char)(0x80 | (cp & 0x3F));
    }
}

std::string decode(const std::string &xml)
{
    std::string out;
    for (size_t i = 0; i < xml.size(); i++) {
        if (xml[i] != '&') {
            if (xml[i] != '\r')
                out += xml[i];
            continue;
        }
        size_t end = xml.find(';', i);
        std::string name = xml.substr(i + 1, end - i - 1);
        if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "amp")
            out += '&';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#')
            appendUtf8(&out, strtoul(name.c_str() + (name[1] == 'x' ? 2 : 1), nullptr, name[1] == 'x' ? 16 : 10));
        i = end;
    }
    return out;
}

// The text of the first <tag ...>...</tag> in block, and its attributes.
bool element(const std::string &block, const std::string &tag, std::string *text, std::string *attributes)
{
    size_t at = block.find("<" + tag);
    while (at != std::string::npos && block[at + 1 + tag.size()] != '>' && block[at + 1 + tag.size()] != ' ' &&
           block[at + 1 + tag.size()] != '/')
        at = block.find("<" + tag, at + 1);
    if (at == std::string::npos)
        return false;
    size_t close = block.find('>', at);
    *attributes = block.substr(at + 1 + tag.size(), close - at - 1 - tag.size());
    text->clear();
    if (block[close - 1] == '/')
        return true;
    size_t end = block.find("</" + tag + ">", close);
    *text = block.substr(close + 1, end - close - 1);
    return true;
}

struct Message {
    std::string context, source, translation;
    bool kept; // what lrelease keeps: a translation, neither obsolete nor vanished
};

std::vector<Message> messagesOf(const std::string &ts)
{
    std::vector<Message> all;
    size_t at = 0;
    while ((at = ts.find("<context>", at)) != std::string::npos) {
        size_t end = ts.find("</context>", at);
        std::string block = ts.substr(at, end - at);
        at = end;
        std::string name, attributes;
        element(block, "name", &name, &attributes);
        size_t m = 0;
        while ((m = block.find("<message", m)) != std::string::npos) {
            size_t mEnd = block.find("</message>", m);
            std::string msg = block.substr(m, mEnd - m);
            m = mEnd;
            Message row;
            row.context = decode(name);
            std::string source, translation;
            element(msg, "source", &source, &attributes);
            bool has = element(msg, "translation", &translation, &attributes);
            row.source = decode(source);
            row.translation = decode(translation);
            row.kept = has && !translation.empty() && attributes.find("obsolete") == std::string::npos &&
                attributes.find("vanished") == std::string::npos;
            all.push_back(row);
        }
    }
    return all;
}

TEST(WinTexts, KnownPairs)
{
    struct Row {
        const char *context, *source, *german;
    } rows[] = {
        { "MainWindow", "Disconnected", "Getrennt" },
        { "MainWindow", "Load File", "Datei laden" },
        { "MainWindow", "Open File", "Datei öffnen" },
        { "MainWindow", "Firmware (*.bin)", "Firmware (*.bin)" },
        { "UnitList", "%1, %2 at %3", "%1, %2 an %3" },
        // &apos; and &quot; in the catalogue.
        { "upgrade", "the check of the image's signature", "die Prüfung der Signatur des Abbilds" },
        { "upgrade", "The bootloader's flash geometry has no usable \"{key}\"",
          "Der Flash-Geometrie des Bootloaders fehlt ein brauchbarer Wert „{key}“" },
        // Lines kept, and a semicolon, which CMake's lists would cut at.
        { "upgrade", "{reason}; {remedy}.", "{reason}; {remedy}." },
        { "MainWindow",
          "An upgrade is running. If the window closes now, the upgrade stops and the Vesk stays in its "
          "bootloader; the next upgrade finishes it.\n\nClose the window?",
          "Eine Aktualisierung läuft. Wird das Fenster jetzt geschlossen, hält die Aktualisierung an und der Vesk "
          "bleibt in seinem Bootloader; die nächste Aktualisierung schließt sie ab.\n\nFenster schließen?" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_STREQ(win_text_in(win_texts_de, row.context, row.source), row.german);
        EXPECT_STREQ(win_text_in(nullptr, row.context, row.source), row.source) << "English is the source";
    }
}

// What the catalogue does not translate reads as it is written.
TEST(WinTexts, FallsBackToTheSource)
{
    struct Row {
        const char *context, *source;
    } rows[] = {
        { "MainWindow", "No such text in any catalogue" },
        { "NoSuchContext", "Disconnected" },
        { "UnitList", "Disconnected" },   // the context counts
        { "MainWindow", "Desktop" },      // unfinished, without a translation
        { "MainWindow", "disconnected" }, // case counts
        { "MainWindow", "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(win_text_in(win_texts_de, row.context, row.source), row.source);
    }
}

TEST(WinTexts, LanguageByTheUserInterface)
{
    struct Row {
        unsigned short language;
        bool german;
    } rows[] = {
        { 0x0407, true }, // German, Germany
        { 0x0807, true }, // Switzerland
        { 0x0C07, true }, // Austria
        { 0x0409, false }, { 0x0809, false }, { 0x040C, false }, { 0x0000, false }, { 0x0013, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.language);
        EXPECT_EQ(win_texts_for(row.language) == win_texts_de, row.german);
        EXPECT_EQ(win_texts_for(row.language) == nullptr, !row.german);
    }
    win_texts_use(win_texts_de);
    EXPECT_STREQ(win_text("MainWindow", "Connected"), "Verbunden");
    win_texts_use(nullptr);
    EXPECT_STREQ(win_text("MainWindow", "Connected"), "Connected");
}

// Every message of the catalogue, read here afresh: the table holds what
// lrelease keeps, decoded, and nothing else.
TEST(WinTexts, EveryMessageOfTheCatalogue)
{
    std::string ts = readCatalogue();
    ASSERT_FALSE(ts.empty()) << "cannot read " << VESK_TS_PATH;
    std::vector<Message> messages = messagesOf(ts);
    ASSERT_GT(messages.size(), 100u);
    size_t kept = 0;
    for (const Message &m : messages) {
        SCOPED_TRACE(m.context + ": " + m.source);
        const char *got = win_text_in(win_texts_de, m.context.c_str(), m.source.c_str());
        if (m.kept) {
            EXPECT_EQ(got, m.translation);
            kept++;
        } else {
            EXPECT_EQ(got, m.source);
        }
    }
    size_t rows = 0;
    for (const win_text_pair *row = win_texts_de; row->source; row++)
        rows++;
    EXPECT_EQ(rows, kept) << "the table holds a message the catalogue does not keep";
}

// The device side's sentences reach the window through the catalogue's
// "upgrade" context: every fixed text of them is there.
TEST(WinTexts, DeviceSentencesAreTranslated)
{
    for (const char *const *list : { upgrade_outcome_texts(), preflight_texts() }) {
        for (const char *const *text = list; *text; text++) {
            SCOPED_TRACE(*text);
            const char *german = win_text_in(win_texts_de, "upgrade", *text);
            EXPECT_NE(german, *text) << "not in the table";
        }
    }
}

} // namespace
