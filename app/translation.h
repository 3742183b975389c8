#ifndef TRANSLATION_H
#define TRANSLATION_H

#include <QLocale>

QT_BEGIN_NAMESPACE
class QCoreApplication;
class QTranslator;
QT_END_NAMESPACE

// Installs the window's texts in the language of `locale` into `app`:
// the installed catalogue first, else the one built into the program.
// The translator (owned by `app`), or null when there is none for that
// language, as for the C locale and English, whose texts are the sources.
QTranslator *installTranslation(QCoreApplication *app, const QLocale &locale);

// Installs the toolkit's own texts (its file dialog, its message boxes'
// buttons) in the language of `locale` into `app`, from the system's Qt
// catalogues.  The translator (owned by `app`), or null when there is none.
QTranslator *installToolkitTranslation(QCoreApplication *app, const QLocale &locale);

#endif
