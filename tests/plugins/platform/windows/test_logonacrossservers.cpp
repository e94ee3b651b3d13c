#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CryptoCore.h"
#include "LogonScreen.h"
#include "ServiceDataManager.h"
#include "ServiceHostSupport.h"
#include "TestEnvironment.h"
#include "VariantStream.h"

using namespace ServiceHostSupport;

namespace
{

constexpr int StartTimeout = 60000;
constexpr int StopTimeout = 30000;
constexpr char Password[] = "s3cr3t-Pw";

}

// corlan-service in mode Local with nobody logged on at the console, whose screen shows the stand-in
// logon screen on a private X server: a logon record stored with the service is read, cleared and
// typed in by the server the service starts after a log-off, and only then.
class LogonAcrossServersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
    }

    void cleanup()
    {
        killServiceAndServers(m_service, m_sessionFile);
    }

    void recordTypedByTheNextServer()
    {
        XvfbServer display;
        CORLAN_REQUIRE_XVFB(display);
        LogonScreen screen;
        QVERIFY(screen.start(display));

        QTemporaryDir folder;
        m_sessionFile = folder.filePath(QStringLiteral("sessions"));
        const auto logFolder = folder.filePath(QStringLiteral("logs"));
        QVERIFY(QDir().mkpath(logFolder));
        m_serverLog = QDir(logFolder).filePath(QStringLiteral("CorlanServer.log"));
        const auto base = freeBasePort(1);
        QVERIFY(base != 0);
        {
            CoreTestSupport::PluginFolder plugins;
            CoreTestSupport::storeServerProgramConfiguration(base, quint16(base + 10), quint16(base + 20),
                                                             [&logFolder](CorlanConfiguration& configuration) {
                                                                 configuration.setMultiSession(false);
                                                                 configuration.setActiveSession(false);
                                                                 configuration.setLogFileDirectory(logFolder);
                                                                 configuration.setValue(QStringLiteral("LogonInputStartDelay"), 500,
                                                                                        QStringLiteral("Windows"));
                                                             });
        }

        // The console shows the logon screen: a greeter session whose leader is the screen.
        QVERIFY(writeGreeterSession(QStringLiteral("2"), display, screen.pid()));
        m_service.setProcessEnvironment(serviceEnvironment(m_sessionFile));
        m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());

        // Nothing stored: the first server says so and types nothing.
        QTRY_VERIFY_WITH_TIMEOUT(serverLogCount("Empty data") == 1, StartTimeout);
        const auto first = servers(m_sessionFile);
        QCOMPARE(first.size(), 1);
        const ServiceDataManager::Token token(first[0].token);
        QCOMPARE(token.size(), 256);

        // A record whose password does not decrypt stays stored after the next server's read.
        CryptoCore crypto;
        auto undecryptable = crypto.encryptPassword(crypto::SecureArray("pw"));
        undecryptable[10] = undecryptable[10] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        const auto badRecord = record(QStringLiteral("student1"), undecryptable);
        QVERIFY(ServiceDataManager::write(token, badRecord));
        QVERIFY(writeGreeterSession(QStringLiteral("3"), display, screen.pid()));
        QTRY_VERIFY_WITH_TIMEOUT(serverLogCount("Failed to decrypt password") == 1, StartTimeout);
        QCOMPARE(ServiceDataManager::read(token).toByteArray(), badRecord);
        QCOMPARE(serverLogCount("Empty data"), 1);

        // A good record is typed in by the server after the next log-off, and cleared.
        QVERIFY(ServiceDataManager::write(token, record(QStringLiteral("student1"), crypto.encryptPassword(crypto::SecureArray(Password)))));
        QCOMPARE(screen.reports().size(), 1);
        QVERIFY(writeGreeterSession(QStringLiteral("4"), display, screen.pid()));
        QVERIFY(screen.waitFor(
            [](const QList<LogonScreen::Report>& reports) {
                return reports.last().what == QLatin1String("return") && reports.last().password == QLatin1String(Password);
            },
            StartTimeout));
        const auto returns = screen.returns();
        QCOMPARE(returns.size(), 1);
        QCOMPARE(returns[0].user, QStringLiteral("student1"));
        QVERIFY(ServiceDataManager::read(token).isEmpty());
        QCOMPARE(serverLogCount("Empty data"), 1);
        QCOMPARE(serverLogCount("Failed to decrypt password"), 1);
        QVERIFY(!readServerLog().contains(Password));

        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));
        QCOMPARE(m_service.exitCode(), 0);
    }

private:
    // The stored form: the user name and the encrypted password as text values.
    static QByteArray record(const QString& user, const QString& encryptedPassword)
    {
        QBuffer buffer;
        buffer.open(QBuffer::WriteOnly);
        VariantStream stream(&buffer);
        stream.write(user);
        stream.write(encryptedPassword);
        return buffer.data();
    }

    // The console's session with nobody logged on, as a display manager's greeter has it; a
    // session of another id replaces the one before (a log-off, then the logon screen again).
    bool writeGreeterSession(const QString& id, const XvfbServer& display, qint64 leader) const
    {
        const auto text = QStringLiteral("[%1]\nUID=%2\nSTATE=active\nACTIVE=1\nCLASS=greeter\nTYPE=x11\nSEAT=seat0\n"
                                         "DISPLAY=%3\nLEADER=%4\n")
                              .arg(id)
                              .arg(::getuid())
                              .arg(display.display())
                              .arg(leader)
                              .toUtf8();
        QSaveFile file(m_sessionFile);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    }

    QByteArray readServerLog() const
    {
        QFile file(m_serverLog);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    int serverLogCount(const char* text) const
    {
        return int(readServerLog().count(text));
    }

    QString m_sessionFile;
    QString m_serverLog;
    QProcess m_service;
};

CORLAN_TEST_GUILESS_MAIN(LogonAcrossServersTest)

#include "test_logonacrossservers.moc"
