/*
 * Checks a program's command line before the Qt application object exists: help and version are
 * answered first, then each argument must be a positional one within the program's count, one of
 * its own options, or a Qt option with its value. A separate check finds out whether the chosen Qt
 * platform can open a display and explains on standard error why not. The usage text lists the
 * program's options between the standard ones.
 */
#include <algorithm>
#include <cstdio>

#include <QDir>
#include <QFileInfo>

#include "CorlanCore.h"
#include "DisplaylessPlatform.h"
#include "ProgramOptions.h"

namespace
{

// Qt's own options, which the application object takes out of the arguments itself.
const QStringList& qtOptionsWithValue()
{
    static const QStringList options{
        QStringLiteral("platform"),       QStringLiteral("platformpluginpath"), QStringLiteral("platformtheme"),
        QStringLiteral("plugin"),         QStringLiteral("qwindowgeometry"),    QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"),   QStringLiteral("qmljsdebugger"),      QStringLiteral("session"),
        QStringLiteral("display"),        QStringLiteral("name"),               QStringLiteral("title"),
        QStringLiteral("visual"),         QStringLiteral("geometry"),           QStringLiteral("style"),
        QStringLiteral("stylesheet")};
    return options;
}

const QStringList& qtFlags()
{
    static const QStringList flags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                                   QStringLiteral("dograb"), QStringLiteral("sync")};
    return flags;
}

// The name of an option given with one or two dashes, without them and without "=value".
QString optionName(const QString& argument, bool* hasValue = nullptr)
{
    // Example: "--platform=xcb" gives "platform" with a value, and "-display" gives "display"
    // without one.
    auto name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const auto equals = name.indexOf(QLatin1Char('='));
    if (hasValue) {
        *hasValue = equals >= 0;
    }
    return equals >= 0 ? name.left(equals) : name;
}

QString argumentAt(int argc, const char* const* argv, int index)
{
    // An index past the end, as when an option is the last argument, gives a null string.
    return index < argc && argv[index] ? QString::fromLocal8Bit(argv[index]) : QString();
}

// The value of the Qt option in the arguments, or null.
QString qtOptionValue(int argc, const char* const* argv, const QString& option)
{
    for (int i = 1; i < argc; ++i) {
        const auto argument = argumentAt(argc, argv, i);
        if (!argument.startsWith(QLatin1Char('-'))) {
            continue;
        }
        bool hasValue = false;
        if (optionName(argument, &hasValue) == option) {
            // A value after "=" is used; otherwise the next argument, so "-platform offscreen"
            // gives "offscreen". The first occurrence wins.
            return hasValue ? argument.mid(argument.indexOf(QLatin1Char('=')) + 1) : argumentAt(argc, argv, i + 1);
        }
    }
    return {};
}

void write(FILE* stream, const QString& text)
{
    fputs(text.toLocal8Bit().constData(), stream);
    // Flushed at once so the text appears before the process exits or writes to the other stream.
    fflush(stream);
}

bool waylandAvailable()
{
    const auto display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty()) {
        return false;
    }
    // A relative name such as "wayland-0" is a socket in the runtime directory; the display counts
    // as available only if that socket file exists.
    const auto socket = QDir::isAbsolutePath(display)
                            ? display
                            : QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(display);
    return QFileInfo::exists(socket);
}

// Why the platform cannot be opened, or empty when it can.
QString platformProblem(const QString& platform, const QString& display)
{
    if (platform.startsWith(QLatin1String("xcb"))) {
        if (display.isEmpty()) {
            return QStringLiteral("no X display is set (DISPLAY)");
        }
        // A set X display is tried by really connecting to it, which waits for the display's
        // answer.
        if (!DisplaylessPlatform::canOpenDisplay(display)) {
            return QStringLiteral("the X display %1 cannot be opened").arg(display);
        }
        return {};
    }
    if (platform.startsWith(QLatin1String("wayland"))) {
        return waylandAvailable() ? QString() : QStringLiteral("no Wayland display is available (WAYLAND_DISPLAY)");
    }
    // Platforms that draw without a window system (offscreen, vnc, linuxfb, ...) open by themselves.
    return {};
}

}

QString ProgramOptions::usage(const Program& program)
{
    QString text = QStringLiteral("Usage: %1 %2\n\n%3\n\nOptions:\n").arg(program.name, program.synopsis, program.description);
    QList<QPair<QString, QString>> options{{QStringLiteral("-h, --help"), QStringLiteral("Show this help and exit")},
                                           {QStringLiteral("-v, --version"), QStringLiteral("Show the version and exit")}};
    options += program.options;
    options.append(qMakePair(QStringLiteral("-platform NAME"), QStringLiteral("Qt platform to use (also QT_QPA_PLATFORM)")));
    // The widest left column sets the padding: "-platform NAME" has 14 characters, so every option
    // is padded to at least 14 before its description.
    qsizetype width = 0;
    for (const auto& option : std::as_const(options)) {
        width = std::max(width, option.first.size());
    }
    for (const auto& [option, description] : std::as_const(options)) {
        text += QStringLiteral("  %1  %2\n").arg(option.leftJustified(width), description);
    }
    return text;
}

int ProgramOptions::handle(const Program& program, int argc, const char* const* argv)
{
    // Errors print the program name, the message and the full usage on standard error, and exit
    // code 2 tells them apart from help and version, which give 0.
    const auto refuse = [&program](const QString& message) {
        write(stderr, QStringLiteral("%1: %2\n\n").arg(program.name, message) + usage(program));
        return 2;
    };

    int positional = 0;
    // Help and version are searched in a pass of their own, so "-h" is answered even when an
    // unknown option comes before it.
    for (int i = 1; i < argc; ++i) {
        const auto argument = argumentAt(argc, argv, i);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help") ||
            argument == QLatin1String("-help") || argument == QLatin1String("-?")) {
            write(stdout, usage(program));
            return 0;
        }
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) {
            write(stdout, CorlanCore::versionString() + QLatin1Char('\n'));
            return 0;
        }
    }

    for (int i = 1; i < argc; ++i) {
        const auto argument = argumentAt(argc, argv, i);
        // A lone "-" counts as a positional argument; with positionalArguments at 1, the second
        // one is refused.
        if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            if (++positional > program.positionalArguments) {
                return refuse(QStringLiteral("unexpected argument '%1'").arg(argument));
            }
            continue;
        }
        // An own option matches only when the argument equals its listed text exactly.
        const auto own = std::any_of(program.options.begin(), program.options.end(),
                                     [&argument](const auto& option) { return option.first == argument; });
        if (own) {
            continue;
        }
        bool hasValue = false;
        const auto name = optionName(argument, &hasValue);
        if (qtOptionsWithValue().contains(name)) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    return refuse(QStringLiteral("option '%1' needs a value").arg(argument));
                }
                // The separate value is skipped so it is not checked as an argument of its own.
                ++i;
            }
            continue;
        }
        // Qt flags take no value, so "-sync=1" is refused as unknown.
        if (qtFlags().contains(name) && !hasValue) {
            continue;
        }
        return refuse(QStringLiteral("unknown option '%1'").arg(argument));
    }

    // -1 is neither exit code, meaning the command line was accepted.
    return -1;
}

bool ProgramOptions::checkDisplay(const QString& programName, int argc, const char* const* argv)
{
    // The -platform option wins over QT_QPA_PLATFORM, and -display over DISPLAY.
    auto platforms = qtOptionValue(argc, argv, QStringLiteral("platform"));
    if (platforms.isEmpty()) {
        platforms = qEnvironmentVariable("QT_QPA_PLATFORM");
    }
    auto display = qtOptionValue(argc, argv, QStringLiteral("display"));
    if (display.isEmpty()) {
        display = qEnvironmentVariable("DISPLAY");
    }

    QStringList problems;
    if (platforms.isEmpty()) {
        // Qt's choice: Wayland where a Wayland display is, else X.
        if (waylandAvailable()) {
            return true;
        }
        problems.append(platformProblem(QStringLiteral("xcb"), display));
    } else {
        // A list separated by ";" is tried in its order: one that opens is enough.
        for (const auto& entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const auto problem = platformProblem(entry.section(QLatin1Char(':'), 0, 0).trimmed(), display);
            if (problem.isEmpty()) {
                return true;
            }
            problems.append(problem);
        }
    }
    // No problem is recorded when the list has no entries, as with ";", and without a platform the
    // single xcb check is empty when the display opened.
    if (problems.isEmpty() || problems.first().isEmpty()) {
        return true;
    }

    // All problems are joined, so "-platform wayland;xcb" with neither display reachable names
    // both reasons.
    write(stderr, QStringLiteral("%1 needs a display, but %2. Start it on a desktop, or choose a platform with "
                                 "-platform or QT_QPA_PLATFORM.\n")
                      .arg(programName, problems.join(QStringLiteral(", and "))));
    return false;
}
