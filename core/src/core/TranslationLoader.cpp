/*
 * Installs one Qt translator per resource name for the configured user-interface language, falls
 * back to the system locale, and makes the locale that loaded the default.
 */
#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "TranslationLoader.h"

TranslationLoader::TranslationLoader(const QString& resourceName)
{
    load(resourceName);
}

bool TranslationLoader::load(const QString& resourceName)
{
    auto* core = CorlanCore::instance();

    // The configured language is a display text such as "Deutsch - German (de_DE)".
    static const QRegularExpression localeNamePattern(QStringLiteral("[^(]*\\(([^)]*)\\)"));

    // Without a language in parentheses the C locale stays, which goes straight to the system
    // locale below.
    QLocale configuredLocale(QLocale::C);
    const auto match = localeNamePattern.match(core->configuration()->uiLanguage());
    if (match.hasMatch()) {
        configuredLocale = QLocale(match.captured(1));
    }

    // English needs no translation and counts as success.
    if (configuredLocale.language() == QLocale::English) {
        return true;
    }

    // The translator's object name marks a resource already loaded, so loading it twice does
    // nothing.
    if (core->findChild<QTranslator*>(resourceName)) {
        return true;
    }

    const auto directory = resourceName.startsWith(QLatin1String("qt")) ? CorlanCore::qtTranslationsDirectory()
                                                                         : CorlanCore::translationsDirectory();

    auto* translator = new QTranslator(core);
    translator->setObjectName(resourceName);

    const auto loadFor = [&](const QLocale& locale) {
        // A resource named app with the locale de_DE gives the file app_de_DE.qm.
        return translator->load(QStringLiteral("%1_%2.qm").arg(resourceName, locale.name()), directory);
    };

    auto locale = configuredLocale;
    if (locale.language() == QLocale::C || !loadFor(locale)) {
        locale = QLocale::system();
        if (!loadFor(locale)) {
            delete translator;
            return false;
        }
    }

    QLocale::setDefault(locale);
    QCoreApplication::installTranslator(translator);

    return true;
}
