// The window's texts in the user's language.  The table is made at build
// time from the Qt window's catalogue (ts_table.cmake), so both windows
// say the same things; English is the catalogue's source text itself.
#ifndef VESK_WIN_TEXTS_H
#define VESK_WIN_TEXTS_H

// One message of a catalogue, all UTF-8: `source` in `context` (with its
// disambiguating `comment`, "" for none) reads `translation`.
struct win_text_pair {
    const char *context;
    const char *source;
    const char *comment;
    const char *translation;
};

// The German catalogue, ended by a row of nulls.
extern const win_text_pair win_texts_de[];

// The table for the user interface language `language` (a LANGID): the
// German one for any German, else null (English).
const win_text_pair *win_texts_for(unsigned short language);
// `source` of `context` (no comment) in `table` (null: English): its
// translation, else `source` itself.  Never null for a non-null source.
const char *win_text_in(const win_text_pair *table, const char *context, const char *source);

// The table the window uses, chosen once at start (null: English).
void win_texts_use(const win_text_pair *table);
// The table chosen (null: English).
const win_text_pair *win_texts_used();
// `source` of `context` in the language chosen.
const char *win_text(const char *context, const char *source);

#endif
