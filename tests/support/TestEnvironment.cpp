/*
 * Gives each test process its own home, XDG, temporary and system configuration folders, a fixed
 * offscreen screen layout, and a check whether another process belongs to this test run.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "TestEnvironment.h"

namespace TestEnvironment
{

QString isolate()
{
    // Static, so every call returns the same root, and the folder lasts until the program exits,
    // when it is removed.
    static QTemporaryDir root;
    const auto base = root.path();
    static const struct
    {
        const char* variable;
        const char* folder;
    } folders[] = {{"HOME", "home"},
                   {"XDG_CONFIG_HOME", "home/.config"},
                   {"XDG_DATA_HOME", "home/.local/share"},
                   {"XDG_CACHE_HOME", "home/.cache"},
                   {"TMPDIR", "tmp"},
                   {"CORLAN_SYSTEM_CONFIG_DIR", "etc"}};
    // Each folder is created before its variable points at it, so code that reads the variable
    // finds an existing directory.
    for (const auto& entry : folders) {
        const QString path = base + QLatin1Char('/') + QLatin1String(entry.folder);
        QDir().mkpath(path);
        qputenv(entry.variable, path.toLocal8Bit());
    }
    return base;
}

QString sourceDir()
{
    return QStringLiteral(CORLAN_TEST_SOURCE_DIR);
}

void useOffscreenScreens(const QByteArray& layout)
{
    // When isolate() ran first, QDir::temp() follows TMPDIR into the isolated root, so the layout
    // file goes there too.
    const auto path = QDir::temp().filePath(QStringLiteral("offscreen-screens.json"));
    QFile file(path);
    if (!file.open(QFile::WriteOnly) || file.write(layout) != layout.size()) {
        qFatal("cannot write the screen layout");
    }
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
}

bool isOwnProcess(qint64 pid)
{
    // Without the namespace variable nothing tells test runs apart, so every pid counts as this
    // test's.
    const auto space = qgetenv("CORLAN_STANDIN_EVENT_NAMESPACE");
    if (space.isEmpty()) {
        return true;
    }
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    // environ holds NUL-separated VAR=value entries. A process that has ended or cannot be read
    // counts as not this test's.
    return environment.open(QIODevice::ReadOnly) &&
           environment.readAll().split('\0').contains("CORLAN_STANDIN_EVENT_NAMESPACE=" + space);
}
}
