#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "CoreTestSupport.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "XvfbServer.h"
#include "standin/Testing.h"
#include "FreePort.h"

#include <unistd.h>

namespace
{

XvfbServer* s_xvfb = nullptr;

constexpr int Timeout = 60000;
constexpr quint32 RestartFlag = 0x4;
constexpr quint32 PowerOffFlag = 0x8;
constexpr quint32 InstallUpdatesFlag = 0x40;

using FreePort::freePort;

const auto PowerDownDelayedUid = QStringLiteral("352de795-7fc4-4850-bc57-525bcb7033f5");

// A program that writes its arguments, each ended by a NUL byte, to "<RECORD_DIR>/<name>.<pid>".
// The file comes whole, by a rename: the test reads it as soon as it is there.
bool writeRecorder(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QFile::WriteOnly)) {
        return false;
    }
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$RECORD_DIR/.%1.$$\" && "
                              "mv -f \"$RECORD_DIR/.%1.$$\" \"$RECORD_DIR/%1.$$\"\n")
                   .arg(name)
                   .toUtf8());
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

// The arguments of every run of the recorder of that name.
QList<QStringList> recordedRuns(const QString& folder, const QString& name)
{
    QList<QStringList> runs;
    for (const auto& fileName : QDir(folder).entryList({name + QStringLiteral(".*")}, QDir::Files)) {
        QFile file(QDir(folder).filePath(fileName));
        if (!file.open(QFile::ReadOnly)) {
            continue;
        }
        auto parts = QString::fromUtf8(file.readAll()).split(QLatin1Char('\0'));
        parts.removeLast();
        runs.append(parts);
    }
    return runs;
}

bool isUniform(const QImage& image)
{
    const auto first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (image.pixel(x, y) != first) {
                return false;
            }
        }
    }
    return true;
}

bool workerRunning(const QString& featureUid)
{
    for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (file.open(QFile::ReadOnly)) {
            const auto commandLine = file.readAll();
            if (commandLine.contains("corlan-worker") && commandLine.contains(featureUid.toLatin1()) &&
                TestEnvironment::isOwnProcess(entry.toLongLong())) {
                return true;
            }
        }
    }
    return false;
}

}

// Programs, websites and power actions as a teacher sends them with "corlan-cli feature start":
// through a real corlan-server on a private X display, over the real platform whose machine
// actions land in the stand-in's action log.
class ThroughServerTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_folder;
    QString m_recordDir;
    QString m_actionLog;
    QProcess m_server;
    quint16 m_serverPort{0};

    static TestProgram::Result startFeature(const QString& feature, const QJsonObject& arguments = {})
    {
        QStringList commandLine{QStringLiteral("feature"), QStringLiteral("start"), QStringLiteral("127.0.0.1"), feature};
        if (!arguments.isEmpty()) {
            commandLine.append(QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
        }
        return TestProgram::run(QStringLiteral("corlan-cli"), commandLine);
    }

    QList<QVariantMap> shutdowns() const
    {
        QList<QVariantMap> result;
        for (const auto& entry : standin::testing::actionLog(m_actionLog)) {
            if (entry.value(QStringLiteral("facility")) == QLatin1String("Power") &&
                entry.value(QStringLiteral("operation")) == QLatin1String("shutdown")) {
                result.append(entry);
            }
        }
        return result;
    }

    static quint32 flagsOf(const QVariantMap& entry)
    {
        return entry.value(QStringLiteral("details")).toMap().value(QStringLiteral("flags")).toUInt();
    }

private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        // The command line and the server load the real plug-ins of the build, the platform among them.
        qunsetenv("CORLAN_PLUGIN_DIR");
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        m_serverPort = freePort();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort());

        m_recordDir = m_folder.filePath(QStringLiteral("records"));
        const auto binDir = m_folder.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(m_recordDir));
        QVERIFY(QDir().mkpath(binDir));
        QVERIFY(QDir().mkpath(m_folder.filePath(QStringLiteral("a b"))));
        QVERIFY(writeRecorder(QDir(binDir).filePath(QStringLiteral("xdg-open")), QStringLiteral("xdg-open")));
        QVERIFY(writeRecorder(m_folder.filePath(QStringLiteral("a b/x")), QStringLiteral("x")));
        QVERIFY(writeRecorder(QDir(binDir).filePath(QStringLiteral("y")), QStringLiteral("y")));
        m_actionLog = m_folder.filePath(QStringLiteral("actions.log"));

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), binDir + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("RECORD_DIR"), m_recordDir);
        environment.insert(QLatin1String(standin::testing::ActionLogVariable), m_actionLog);
        m_server.setProcessEnvironment(environment);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The server leads a process session of its own, so the stand-in takes the session's
        // display and authority from the server itself, not from some other process that shows
        // the same display name.
        m_server.setChildProcessModifier([] { ::setsid(); });
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());
        QTcpSocket probe;
        QVERIFY(QTest::qWaitFor(
            [&] {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100) || m_server.state() != QProcess::Running;
            },
            Timeout));
        QCOMPARE(m_server.state(), QProcess::Running);
    }

    void cleanupTestCase()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(Timeout)) {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
    }

    void init()
    {
        QFile::remove(m_actionLog);
        QDir(m_recordDir).removeRecursively();
        QDir().mkpath(m_recordDir);
    }

    // Each command line is split into words the way a shell quotes them, with no shell run.
    void startAppRunsEveryCommandLine()
    {
        const auto written = QDir(m_recordDir).filePath(QStringLiteral("out file.txt"));
        const auto run = startFeature(
            QStringLiteral("StartApp"),
            {{QStringLiteral("applications"),
              QJsonArray{QStringLiteral("\"%1\" -v").arg(m_folder.filePath(QStringLiteral("a b/x"))), QStringLiteral("y one two"),
                         QStringLiteral("sh -c \"echo a  b > '%1'\"").arg(written)}}});
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        QTRY_COMPARE_WITH_TIMEOUT(recordedRuns(m_recordDir, QStringLiteral("x")).size(), 1, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(recordedRuns(m_recordDir, QStringLiteral("y")).size(), 1, Timeout);
        QCOMPARE(recordedRuns(m_recordDir, QStringLiteral("x")).first(), QStringList{QStringLiteral("-v")});
        QCOMPARE(recordedRuns(m_recordDir, QStringLiteral("y")).first(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(written), QByteArray("a b\n"), Timeout);
    }

    // A command line with a quote left open is refused where it is given, and nothing starts.
    void startAppRefusesUnterminatedQuote()
    {
        const auto written = QDir(m_recordDir).filePath(QStringLiteral("never.txt"));
        const auto run = startFeature(QStringLiteral("StartApp"),
                                      {{QStringLiteral("applications"),
                                        QJsonArray{QStringLiteral("y one"), QStringLiteral("sh -c \"echo a > %1").arg(written)}}});
        QVERIFY2(run.exitCode != 0, qPrintable(run.output));
        QVERIFY2(run.errors.contains(QLatin1String("Unterminated quote in command line: sh -c \"echo a > ")), qPrintable(run.errors));
        QTest::qWait(2000);
        QVERIFY(recordedRuns(m_recordDir, QStringLiteral("y")).isEmpty());
        QVERIFY(!QFileInfo::exists(written));
    }

    // Each address of the list reaches the opener as one argument, spaces and all.
    void openWebsiteHandsEachAddressToTheOpener()
    {
        const auto run = startFeature(QStringLiteral("OpenWebsite"),
                                      {{QStringLiteral("websiteUrls"),
                                        QJsonArray{QStringLiteral("http://example.org/a b?q=1 2"), QStringLiteral("example.net")}}});
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        QTRY_COMPARE_WITH_TIMEOUT(recordedRuns(m_recordDir, QStringLiteral("xdg-open")).size(), 2, Timeout);
        QList<QUrl> opened;
        for (const auto& arguments : recordedRuns(m_recordDir, QStringLiteral("xdg-open"))) {
            QCOMPARE(arguments.size(), 1);
            opened.append(QUrl::fromEncoded(arguments.first().toUtf8()));
        }
        QVERIFY(opened.contains(QUrl(QStringLiteral("http://example.org/a b?q=1 2"))));
        QVERIFY(opened.contains(QUrl(QStringLiteral("http://example.net"))));

        // The worker opens the addresses and ends.
        QTRY_VERIFY_WITH_TIMEOUT(!workerRunning(QStringLiteral("8a11a75d-b3db-48b6-b9cb-f8422ddd5b0c")), Timeout);
    }

    void powerDownDelayedShowsCountdown()
    {
        const auto startedAt = QDateTime::currentDateTimeUtc();
        const auto run = startFeature(QStringLiteral("PowerDownDelayed"), {{QStringLiteral("shutdownTimeout"), 2}});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        // The countdown window is the only window on the otherwise empty screen.
        QImage screenshot;
        QVERIFY(QTest::qWaitFor(
            [&] {
                screenshot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                return !screenshot.isNull() && !isUniform(screenshot);
            },
            Timeout));
        const auto folder = QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("screenshots"));
        QDir().mkpath(folder);
        QVERIFY(screenshot.save(QDir(folder).filePath(QStringLiteral("powerdown-countdown.png"))));

        QTRY_COMPARE_WITH_TIMEOUT(shutdowns().size(), 1, Timeout);
        const auto entry = shutdowns().first();
        // Powered down by the worker that showed the countdown, not by the server itself.
        QVERIFY(entry.value(QStringLiteral("pid")).toLongLong() != m_server.processId());
        QVERIFY(flagsOf(entry) & PowerOffFlag);
        QVERIFY(!(flagsOf(entry) & InstallUpdatesFlag));
        const auto loggedAt = QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        // Two ticks of one second after the window came, which was after the command started (a
        // timer may fire a little early, and a loaded machine may be much later).
        const auto delay = startedAt.msecsTo(loggedAt);
        QVERIFY2(delay >= 1800 && delay <= Timeout, qPrintable(QString::number(delay)));

        // The window goes with the power-down, and nothing else is powered down.
        QTRY_VERIFY_WITH_TIMEOUT(isUniform(QGuiApplication::primaryScreen()->grabWindow(0).toImage()), Timeout);
        QTest::qWait(1500);
        QCOMPARE(shutdowns().size(), 1);
    }

    // A delay that is not a positive whole number of seconds is refused where the teacher gives it:
    // sent on, it would end the countdown at once and power the computer down unwarned.
    void powerDownDelayedRefusesBadDelays_data()
    {
        QTest::addColumn<QJsonValue>("delay");
        QTest::newRow("negative") << QJsonValue(-60);
        QTest::newRow("zero") << QJsonValue(0);
        QTest::newRow("text") << QJsonValue(QStringLiteral("ten"));
        QTest::newRow("number as text") << QJsonValue(QStringLiteral("60"));
        QTest::newRow("fraction") << QJsonValue(1.5);
        QTest::newRow("beyond an int") << QJsonValue(1e12);
        QTest::newRow("boolean") << QJsonValue(true);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    }

    void powerDownDelayedRefusesBadDelays()
    {
        QFETCH(QJsonValue, delay);

        const auto run = startFeature(QStringLiteral("PowerDownDelayed"), {{QStringLiteral("shutdownTimeout"), delay}});
        QVERIFY(run.finished);
        QVERIFY2(run.exitCode != 0, qPrintable(run.output));
        QVERIFY2(run.errors.contains(QStringLiteral("Invalid shutdown timeout specified")), qPrintable(run.errors));
        QVERIFY2(!run.output.contains(QStringLiteral("[OK]")), qPrintable(run.output));

        // Nothing reached the computer: no countdown and no power-down.
        QTest::qWait(3000);
        QVERIFY(!workerRunning(PowerDownDelayedUid));
        QVERIFY(shutdowns().isEmpty());
    }

    void immediateActions_data()
    {
        QTest::addColumn<QString>("feature");
        QTest::addColumn<quint32>("expectedFlag");
        QTest::addColumn<quint32>("absentFlag");
        QTest::newRow("power down now") << QStringLiteral("PowerDownNow") << PowerOffFlag << (RestartFlag | InstallUpdatesFlag);
        QTest::newRow("updates and power down") << QStringLiteral("InstallUpdatesAndPowerDown")
                                                << (PowerOffFlag | InstallUpdatesFlag) << RestartFlag;
        QTest::newRow("reboot") << QStringLiteral("Reboot") << RestartFlag << PowerOffFlag;
    }

    void immediateActions()
    {
        QFETCH(QString, feature);
        QFETCH(quint32, expectedFlag);
        QFETCH(quint32, absentFlag);

        const auto run = startFeature(feature);
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(shutdowns().size(), 1, Timeout);
        const auto entry = shutdowns().first();
        QCOMPARE(entry.value(QStringLiteral("pid")).toLongLong(), m_server.processId());
        QCOMPARE(flagsOf(entry) & expectedFlag, expectedFlag);
        QCOMPARE(flagsOf(entry) & absentFlag, 0u);
    }

    // Without a delay the countdown runs for the default minute. Last, as the countdown stays on
    // the screen until the server ends with its worker.
    void powerDownDelayedWithoutDelayCountsDownAMinute()
    {
        const auto run = startFeature(QStringLiteral("PowerDownDelayed"));
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        QVERIFY(QTest::qWaitFor([] { return !isUniform(QGuiApplication::primaryScreen()->grabWindow(0).toImage()); },
                                Timeout));
        QTest::qWait(5000);
        QVERIFY(shutdowns().isEmpty());
        QVERIFY(workerRunning(PowerDownDelayedUid));

        // The server's stop ends the countdown's worker (the signal it sends on its death), which
        // powers nothing down on its way out.
        m_server.terminate();
        QVERIFY(m_server.waitForFinished(Timeout));
        QTRY_VERIFY_WITH_TIMEOUT(!workerRunning(PowerDownDelayedUid), Timeout);
        QVERIFY(shutdowns().isEmpty());
    }
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb(800, 600);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    ThroughServerTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_throughserver.moc"
