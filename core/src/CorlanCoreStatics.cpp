// The static helpers of the core object: they work before any core exists and from every thread.

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPalette>
#include <QRegularExpression>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

// The core's constructor sets this and its destructor clears it. Every helper below that reads it
// checks it for null first, so they answer even when no core exists.
CorlanCore* CorlanCore::s_instance = nullptr;

QString CorlanCore::versionString()
{
    return QStringLiteral(CORLAN_VERSION_STRING);
}

QString CorlanCore::pluginDir()
{
    return QStringLiteral("plugins");
}

QString CorlanCore::executableSuffix()
{
    return {};
}

QString CorlanCore::sharedLibrarySuffix()
{
    return QStringLiteral(".so");
}

QString CorlanCore::applicationsDirectory()
{
    return QStringLiteral("/usr/share/applications");
}

QString CorlanCore::translationsDirectory()
{
    // Installed programs find the translations in the shared data folder, the build tree next to them.
    const QDir applicationDir(QCoreApplication::applicationDirPath());
    // cleanPath resolves the "..": for a program in /usr/bin this gives
    // /usr/share/corlan/translations.
    const auto installedPath = QDir::cleanPath(applicationDir.filePath(QStringLiteral("../share/corlan/translations")));
    if (QDir(installedPath).exists()) {
        return installedPath;
    }
    return applicationDir.filePath(QStringLiteral("translations"));
}

QString CorlanCore::qtTranslationsDirectory()
{
    // Qt's own translations come from its installed path. When that folder is absent, they are
    // looked for with the program's translations.
    const auto qtPath = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (QDir(qtPath).exists()) {
        return qtPath;
    }
    return translationsDirectory();
}

QString CorlanCore::sessionIdEnvironmentVariable()
{
    // initSession reads this variable only in a multi-session non-service program. When it is set,
    // its value wins over the platform's session ID.
    return QStringLiteral("CORLAN_SESSION_ID");
}

void CorlanCore::setupApplicationParameters()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Labrix"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("labrix.org"));
    QCoreApplication::setApplicationName(QStringLiteral("Labrix"));
    // Qt takes this attribute only when it is set before the application object is constructed, so
    // this runs before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

bool CorlanCore::isDebugging()
{
    // False without a core. initLogging sets the flag when the log level is above Info.
    return s_instance && s_instance->m_debugging;
}

bool CorlanCore::useDarkMode()
{
    // A configured Light or Dark scheme decides alone; only System falls through to the palette
    // test.
    if (s_instance && s_instance->configuration()) {
        switch (s_instance->configuration()->uiColorScheme()) {
        case UiColorScheme::Dark:
            return true;
        case UiColorScheme::Light:
            return false;
        case UiColorScheme::System:
            break;
        }
    }

    // This Qt's style hints know no colour scheme; the platform's palette tells a dark one by its
    // text being lighter than its windows.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    const auto palette = QGuiApplication::palette();
    // For example, text lightness 224 over window lightness 45 counts as dark; equal lightness
    // counts as light.
    return palette.color(QPalette::WindowText).lightness() > palette.color(QPalette::Window).lightness();
}

// Reduces a function signature to its qualified name. For example, "void Foo::bar(int) const"
// loses everything from its last argument list on, then its return type, giving "Foo::bar".
QByteArray CorlanCore::cleanupFuncinfo(QByteArray info)
{
    if (info.isEmpty()) {
        return info;
    }

    // A trailing note such as "[with T = int]" says nothing about the function itself.
    if (info.size() > 2 && info.endsWith(']') && !info.startsWith('+') && !info.startsWith('-')) {
        const auto bracket = info.indexOf('[', 1);
        if (bracket >= 1 && bracket <= info.size() - 2) {
            info.truncate(bracket);
        }
    }

    // This joins the blank between operator and its symbol ("operator ==" becomes "operator=="),
    // so that the later search for the return type's blank cannot stop inside an operator name.
    info.replace("operator ", "operator");

    static const QByteArray callOperator = QByteArrayLiteral("operator()");
    const auto endsWithOperatorAt = [&info](const char* op, qsizetype end) {
        const auto at = info.indexOf(op);
        return at >= 0 && at + qsizetype(qstrlen(op)) - 1 == end;
    };

    // Drop argument lists, repeatedly for functions that return function pointers.
    for (;;) {
        auto pos = info.lastIndexOf(')');
        if (pos < 0) {
            return info;
        }
        int depth = 1;
        do {
            --pos;
            if (pos <= 0) {
                break;
            }
            const char c = info.at(pos);
            if (c == ')') {
                ++depth;
            } else if (c == '(') {
                --depth;
            }
        } while (depth > 0);
        // An unbalanced ')' with no matching '(' leaves the text as it stands.
        if (depth != 0) {
            return info;
        }
        info.truncate(pos);
        if (!info.endsWith(')')) {
            break;
        }
        // In "Foo::operator()(int)", cutting the arguments leaves "Foo::operator()". Its own
        // parentheses are part of the name and must not be taken for another argument list.
        if (endsWithOperatorAt(callOperator.constData(), info.size() - 1)) {
            break;
        }
        info.remove(0, info.indexOf('('));
        info.chop(1);
    }

    // Keep operator names whole while looking for the start of the qualified name.
    auto pos = info.size() - 1;
    if (pos >= 0) {
        const char last = info.at(pos);
        if (last == ')' && endsWithOperatorAt("operator()", pos)) {
            pos -= 2;
        } else if (last == '<' && endsWithOperatorAt("operator<", pos)) {
            pos -= 1;
        } else if (last == '>' && endsWithOperatorAt("operator>", pos)) {
            pos -= 1;
        } else if (last == '=' && (endsWithOperatorAt("operator<=", pos) || endsWithOperatorAt("operator>=", pos))) {
            pos -= 2;
        }
    }

    int parenDepth = 0;
    int templateDepth = 0;
    qsizetype blank = -1;
    // Only a blank outside parentheses and template brackets ends the return type. In "QList<int>
    // Foo::list" this leaves "Foo::list", and the blank in "std::map<int, int>" is ignored.
    for (; pos >= 0; --pos) {
        if (parenDepth < 0 || templateDepth < 0) {
            return info;
        }
        const char c = info.at(pos);
        if (c == ')') {
            ++parenDepth;
        } else if (c == '(') {
            --parenDepth;
        } else if (c == '>') {
            ++templateDepth;
        } else if (c == '<') {
            --templateDepth;
        } else if (c == ' ' && parenDepth == 0 && templateDepth == 0) {
            blank = pos;
            break;
        }
    }
    info = info.mid(blank + 1);

    // A return type written as "char *Foo::name" leaves "*Foo::name" here, so the leading marks
    // are dropped.
    while (info.startsWith('*') || info.startsWith('&')) {
        info.remove(0, 1);
    }

    // Remove template arguments.
    for (;;) {
        const auto close = info.lastIndexOf('>');
        if (close < 1 || !info.contains('<')) {
            break;
        }
        auto open = close;
        int depth = 1;
        while (open > 1) {
            --open;
            const char c = info.at(open);
            if (c == '>') {
                ++depth;
            } else if (c == '<') {
                --depth;
            }
            if (depth == 0) {
                break;
            }
        }
        info.remove(open, close - open + 1);
    }

    return info;
}

QByteArray CorlanCore::shortenFuncinfo(const QByteArray& signature)
{
    const auto cleaned = cleanupFuncinfo(signature);
    // "Foo::bar" becomes "Foo::bar():" while debugging and "Foo:" otherwise. A name without ':'
    // keeps its whole text, since left() of -1 returns everything.
    if (isDebugging()) {
        return cleaned + "():";
    }
    return cleaned.left(cleaned.indexOf(':')) + ':';
}

QString CorlanCore::stripDomain(const QString& userName)
{
    const auto separator = userName.indexOf(QLatin1Char('\\'));
    if (separator < 0) {
        return userName;
    }
    return userName.mid(separator + 1);
}

QString CorlanCore::stringify(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QString CorlanCore::screenName(const QScreen& screen, int index)
{
    const auto name = tr("Screen %1").arg(index);
    const auto displayDeviceName = s_instance && s_instance->platformPlugin()
                                       ? s_instance->platformPlugin()->coreFunctions().queryDisplayDeviceName(screen)
                                       : QString();
    if (displayDeviceName.isEmpty()) {
        return name;
    }
    // Without a platform plug-in or a device name the label stays "Screen 1". Otherwise the device
    // name follows after an en dash.
    return name + QStringLiteral(" \u2013 ") + displayDeviceName;
}

bool CorlanCore::isAuthenticationKeyNameValid(const QString& name)
{
    // Anchored as a whole: "$" alone would let a name through that ends in a line feed.
    static const QRegularExpression keyNamePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    // At least one character is needed, so an empty name is refused.
    return keyNamePattern.match(name).hasMatch();
}
