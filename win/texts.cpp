#include "texts.h"

#include <string.h>

namespace {

// LANG_GERMAN, without <windows.h>: the language is the low ten bits.
const unsigned short PrimaryLanguageMask = 0x3ff;
const unsigned short LanguageGerman = 0x07;

const win_text_pair *chosen = nullptr;

} // namespace

const win_text_pair *win_texts_for(unsigned short language)
{
    return (language & PrimaryLanguageMask) == LanguageGerman ? win_texts_de : nullptr;
}

const char *win_text_in(const win_text_pair *table, const char *context, const char *source)
{
    // A few hundred rows, looked up on a change of the window: a scan will do.
    for (const win_text_pair *row = table; row && row->source; row++)
        if (row->comment[0] == '\0' && strcmp(row->source, source) == 0 && strcmp(row->context, context) == 0)
            return row->translation;
    return source;
}

void win_texts_use(const win_text_pair *table)
{
    chosen = table;
}

const win_text_pair *win_texts_used()
{
    return chosen;
}

const char *win_text(const char *context, const char *source)
{
    return win_text_in(chosen, context, source);
}
