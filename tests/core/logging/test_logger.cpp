/*
 * Tests the Logger through a real core: parsing of level names, the level chosen from the
 * configuration and the log-level environment variable, collapsing of repeated messages, the
 * handling of Qt messages, size-limited rotation or clearing, and the refusal of log folders
 * reached through links. Each test first stores a configuration with
 * CoreTestSupport::storeConfiguration and then builds a core inside an inner block. The log file
 * is read only after that core has been destroyed, and logMessages strips the time stamps from its
 * lines. cleanup unsets the environment variable after every test, and m_plugins holds a
 * PluginFolder for as long as the test object lives.
 */
#include <QProcess>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Logger.h"
#include "TestEnvironment.h"

using CoreTestSupport::PluginFolder;

namespace
{

// Gives an empty string when the file cannot be opened, so a missing log yields no messages.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The messages of the log lines, without time stamps, from the first one that starts with the
// given text (start-up lines of the core come before).
QStringList logMessages(const QString& path, const QString& first = {})
{
    // Captures the level tag and the text after a stamp with date, time and milliseconds, turning
    // a stamped line into "[WARN] same". Lines that do not match are kept with an UNFORMATTED
    // prefix, so a failed comparison shows them instead of hiding them.
    static const QRegularExpression linePattern(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}: (\\[\\w*\\] .*)$"));
    QStringList messages;
    for (const auto& line : readFile(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto match = linePattern.match(line);
        messages.append(match.hasMatch() ? match.captured(1) : QStringLiteral("UNFORMATTED ") + line);
    }
    // With an empty first, nothing is dropped; otherwise leading lines are removed until one
    // starts with first, and if none does the list ends up empty.
    while (!first.isEmpty() && !messages.isEmpty() && !messages.constFirst().startsWith(first)) {
        messages.removeFirst();
    }
    return messages;
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QFile::WriteOnly));
    file.write(content);
}

}

class LoggerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        qunsetenv("CORLAN_LOG_LEVEL");
    }

    // Only lower-case names are recognised. A decimal number is taken as the level itself, so "7"
    // gives 7. Upper case, a number too large for an int and an empty string all give 0.
    void logLevelFromString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("level");

        QTest::newRow("warning") << QStringLiteral("warning") << int(Logger::LogLevel::Warning);
        QTest::newRow("debug") << QStringLiteral("debug") << int(Logger::LogLevel::Debug);
        QTest::newRow("information") << QStringLiteral("information") << int(Logger::LogLevel::Info);
        QTest::newRow("error") << QStringLiteral("error") << int(Logger::LogLevel::Error);
        QTest::newRow("critical") << QStringLiteral("critical") << int(Logger::LogLevel::Critical);
        QTest::newRow("upper case") << QStringLiteral("DEBUG") << 0;
        QTest::newRow("number") << QStringLiteral("7") << 7;
        QTest::newRow("too large") << QStringLiteral("99999999999") << 0;
        QTest::newRow("empty") << QString() << 0;
    }

    void logLevelFromString()
    {
        QFETCH(QString, text);
        QFETCH(int, level);
        QCOMPARE(int(Logger::logLevelFromString(text)), level);
    }

    // The variable takes precedence over the configuration: "warning" wins over a configured
    // Debug. "DEBUG" parses to 0 and, like a configured Nothing, ends as Critical, while "7" is
    // clamped to Debug. Without the variable, the configured level is used.
    void effectiveLevel_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<Logger::LogLevel>("configured");
        QTest::addColumn<Logger::LogLevel>("expected");

        QTest::newRow("word") << QByteArray("warning") << Logger::LogLevel::Debug << Logger::LogLevel::Warning;
        QTest::newRow("upper-case word") << QByteArray("DEBUG") << Logger::LogLevel::Debug << Logger::LogLevel::Critical;
        QTest::newRow("number above the range") << QByteArray("7") << Logger::LogLevel::Warning << Logger::LogLevel::Debug;
        QTest::newRow("configured nothing") << QByteArray() << Logger::LogLevel::Nothing << Logger::LogLevel::Critical;
        QTest::newRow("configured info") << QByteArray() << Logger::LogLevel::Info << Logger::LogLevel::Info;
    }

    void effectiveLevel()
    {
        QFETCH(QByteArray, variable);
        QFETCH(Logger::LogLevel, configured);
        QFETCH(Logger::LogLevel, expected);

        CoreTestSupport::storeConfiguration([configured](CorlanConfiguration& configuration) {
            configuration.setLogLevel(configured);
        });
        if (!variable.isNull()) {
            qputenv("CORLAN_LOG_LEVEL", variable);
        }

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Level"));
        QCOMPARE(core.logger()->logLevel(), expected);
        // The static isDebugging flag must be true exactly when the effective level is Debug.
        QCOMPARE(CorlanCore::isDebugging(), expected == Logger::LogLevel::Debug);
    }

    // The five warnings compare equal once their blanks are trimmed. The first one is written, and
    // the other four are summed up between two dividers as "repeated 4 times". The Error "same"
    // has a different level and is therefore written fresh.
    void repeatCollapsing()
    {
        const auto logDir = configureLogFolder(QStringLiteral("repeat"));
        QString logFilePath;
        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Repeat"));
            auto* logger = core.logger();
            logFilePath = logger->logFilePath();
            for (int i = 0; i < 5; ++i) {
                logger->log(Logger::LogLevel::Warning, QStringLiteral("  same  "));
            }
            logger->log(Logger::LogLevel::Error, QStringLiteral("same"));
            logger->log(Logger::LogLevel::Warning, QStringLiteral("other"));
            // Never reported: the process ends while these repetitions are pending.
            logger->log(Logger::LogLevel::Warning, QStringLiteral("other"));
            logger->log(Logger::LogLevel::Warning, QStringLiteral("other"));
            // Above the level: not written, and no repetition either.
            logger->log(Logger::LogLevel::Info, QStringLiteral("hidden"));
        }

        // Starting at the first "[WARN] same" skips the core's start-up lines.
        QCOMPARE(logMessages(logFilePath, QStringLiteral("[WARN] same")),
                 QStringList({QStringLiteral("[WARN] same"), QStringLiteral("[WARN] ---"),
                              QStringLiteral("[WARN] Last message repeated 4 times"), QStringLiteral("[WARN] ---"),
                              QStringLiteral("[ERR] same"), QStringLiteral("[WARN] other")}));
    }

    void qtMessages()
    {
        configureLogFolder(QStringLiteral("qt"));
        QString logFilePath;
        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Qt"));
            logFilePath = core.logger()->logFilePath();
            // The 16385-character message must not appear at all, while the 16384-character one is
            // written in full, so 16384 characters is the longest message kept; the info message
            // lies below the Warning level.
            qWarning("%s", QByteArray(16385, 'a').constData());
            qWarning("%s", QByteArray(16384, 'b').constData());
            qCritical("critical");
            qInfo("below the level");
            // Qt's word that the platform lacks something (the offscreen one grabs nothing) is
            // debug output: a window runs there all the same.
            qWarning("This plugin does not support raise()");
        }

        QCOMPARE(logMessages(logFilePath, QStringLiteral("[WARN] b")), QStringList({QStringLiteral("[WARN] ") + QString(16384, QLatin1Char('b')),
                                                        QStringLiteral("[ERR] critical")}));
    }

    // Rows: count 3 with 3 existing files, count 12 with 12 files (so numbered suffixes from .10
    // upward must be moved as well), and count 15 with only 12 files, which leaves room.
    void rotation_data()
    {
        QTest::addColumn<int>("rotationCount");
        QTest::addColumn<int>("rotatedFiles");

        QTest::newRow("three") << 3 << 3;
        QTest::newRow("more than ten files") << 12 << 12;
        QTest::newRow("room left") << 15 << 12;
    }

    void rotation()
    {
        QFETCH(int, rotationCount);
        QFETCH(int, rotatedFiles);

        // Creates the files .0 up to .(n-1), each holding its own index, plus a stray ".old" file
        // that rotation must remove.
        const auto logDir = configureLogFolder(QStringLiteral("rotation-%1").arg(rotationCount), rotationCount);
        const auto logFilePath = QDir(logDir).filePath(QStringLiteral("CorlanRotate.log"));
        for (int i = 0; i < rotatedFiles; ++i) {
            writeFile(logFilePath + QLatin1Char('.') + QString::number(i), QByteArray::number(i));
        }
        writeFile(logFilePath + QStringLiteral(".old"), "stray");

        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Rotate"));
            // The message of 1 MiB pushes the file past the limit; the file must end up as .0, and
            // the next message must start a new file.
            core.logger()->log(Logger::LogLevel::Warning, QString(1024 * 1024, QLatin1Char('x')));
            core.logger()->log(Logger::LogLevel::Warning, QStringLiteral("after rotation"));
        }

        QVERIFY(QFileInfo(logFilePath + QStringLiteral(".0")).size() > 1024 * 1024);
        QCOMPARE(logMessages(logFilePath), QStringList{QStringLiteral("[WARN] after rotation")});

        // Every older file moved up by one; the oldest beyond the count is gone.
        const auto kept = qMin(rotatedFiles, rotationCount - 1);
        for (int i = 1; i <= kept; ++i) {
            QCOMPARE(readFile(logFilePath + QLatin1Char('.') + QString::number(i)), QString::number(i - 1));
        }
        QVERIFY(!QFileInfo::exists(logFilePath + QLatin1Char('.') + QString::number(kept + 1)));
        QVERIFY(!QFileInfo::exists(logFilePath + QStringLiteral(".old")));
    }

    void clearingWithoutRotation()
    {
        // A rotation count of 0 turns rotation off, so the oversized file must be emptied in place
        // and the folder may hold nothing but the log itself.
        const auto logDir = configureLogFolder(QStringLiteral("clearing"), 0);
        QString logFilePath;
        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Clear"));
            logFilePath = core.logger()->logFilePath();
            core.logger()->log(Logger::LogLevel::Warning, QString(1024 * 1024, QLatin1Char('x')));
            core.logger()->log(Logger::LogLevel::Warning, QStringLiteral("after clearing"));
        }

        QCOMPARE(logMessages(logFilePath), QStringList{QStringLiteral("[WARN] after clearing")});
        QCOMPARE(QDir(logDir).entryList(QDir::Files), QStringList{QStringLiteral("CorlanClear.log")});
    }

    void linkedLogFolder_data()
    {
        QTest::addColumn<QString>("logFolder");
        QTest::addColumn<bool>("refused");

        // A path is refused only when a parent folder is a link; a log folder that is itself a
        // link is accepted.
        QTest::newRow("existing folder below a link") << QStringLiteral("link/logs") << true;
        QTest::newRow("new folder below a link") << QStringLiteral("link/new") << true;
        QTest::newRow("folder is a link") << QStringLiteral("folder-link") << false;
    }

    void linkedLogFolder()
    {
        QFETCH(QString, logFolder);
        QFETCH(bool, refused);

        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkpath(QStringLiteral("real/logs")));
        QVERIFY(QFile::link(base.filePath(QStringLiteral("real")), base.filePath(QStringLiteral("link"))));
        QVERIFY(QFile::link(base.filePath(QStringLiteral("real/logs")), base.filePath(QStringLiteral("folder-link"))));

        const auto logPath = base.filePath(logFolder);
        CoreTestSupport::storeConfiguration([&logPath](CorlanConfiguration& configuration) {
            configuration.setLogFileDirectory(logPath);
            configuration.setLogToStdErr(true);
            configuration.setLogLevel(Logger::LogLevel::Warning);
        });

        // Standard error is read from a child process that builds the core as a program does.
        QProcess helper;
        // The helper must exit with 0, log its second argument as a warning to standard error and
        // print "logfile=" followed by its log path; an empty path there means no log file was
        // opened.
        helper.start(CoreTestSupport::helperProgram(), {QStringLiteral("Linked"), QStringLiteral("still logged")});
        QVERIFY(helper.waitForFinished());
        QCOMPARE(helper.exitCode(), 0);
        const auto standardError = QString::fromUtf8(helper.readAllStandardError());
        const auto standardOutput = QString::fromUtf8(helper.readAllStandardOutput());
        QVERIFY2(standardError.contains(QStringLiteral("[WARN] still logged")), qPrintable(standardError));

        QCOMPARE(standardError.contains(QStringLiteral("Log path or one of its parent directories is a symlink/junction:")), refused);
        QCOMPARE(standardOutput.contains(QStringLiteral("logfile=\n")), refused);
        // In every row, nothing may be written into the real folder behind the links and no "new"
        // folder may appear there, so the logger never creates or writes files through a link.
        QCOMPARE(QDir(base.filePath(QStringLiteral("real/logs"))).entryList(QDir::Files), QStringList());
        QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("real/new"))));
        if (!refused) {
            // The link was replaced by a real folder that holds the log.
            QVERIFY(!QFileInfo(logPath).isSymLink());
            QVERIFY(QFileInfo::exists(QDir(logPath).filePath(QStringLiteral("CorlanLinked.log"))));
        }
    }

private:
    // A fresh log folder with a 1 MiB limit; a rotation count of 0 turns rotation off.
    QString configureLogFolder(const QString& name, int rotationCount = 0)
    {
        const auto logDir = QDir::temp().filePath(name);
        QDir().mkpath(logDir);
        CoreTestSupport::storeConfiguration([&logDir, rotationCount](CorlanConfiguration& configuration) {
            configuration.setLogFileDirectory(logDir);
            configuration.setLogLevel(Logger::LogLevel::Warning);
            configuration.setLogToStdErr(false);
            configuration.setLogFileSizeLimitEnabled(true);
            configuration.setLogFileSizeLimit(1);
            // Rotation is switched on only for a positive count, so the default of 0 makes the
            // logger clear the file instead.
            configuration.setLogFileRotationEnabled(rotationCount > 0);
            configuration.setLogFileRotationCount(rotationCount);
        });
        return logDir;
    }

    PluginFolder m_plugins;
};

CORLAN_TEST_GUILESS_MAIN(LoggerTest)
#include "test_logger.moc"
