#include "translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

static const char *const CatalogueName = "vesk-updater";
// Beside the installed program; an updated catalogue dropped there wins
// over the built-in one.
static const char *const InstalledFolder = "/../share/vesk-updater/translations";
static const char *const BuiltInFolder = ":/translations";

QTranslator *installTranslation(QCoreApplication *app, const QLocale &locale)
{
    // The catalogues are built into the window's static library, which
    // registers its resources only when asked.
    Q_INIT_RESOURCE(translations);
    auto *translator = new QTranslator(app);
    const QStringList folders = { QCoreApplication::applicationDirPath() + InstalledFolder, BuiltInFolder };
    for (const QString &folder : folders) {
        if (translator->load(locale, CatalogueName, "_", folder)) {
            app->installTranslator(translator);
            return translator;
        }
    }
    delete translator;
    return nullptr;
}

QTranslator *installToolkitTranslation(QCoreApplication *app, const QLocale &locale)
{
    auto *translator = new QTranslator(app);
    // "qt" gathers every module's catalogue where the system ships it whole;
    // "qtbase" alone holds the widgets' texts.
    for (const char *name : { "qt", "qtbase" }) {
        if (translator->load(locale, name, "_", QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
            app->installTranslator(translator);
            return translator;
        }
    }
    delete translator;
    return nullptr;
}
