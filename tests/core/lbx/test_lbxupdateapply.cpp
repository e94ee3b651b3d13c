/*
 * Exercises LbxUpdate's download, apply, result collection, class-idle detection, automatic run
 * and apply-now paths inside one test process. Process lists, TCP tables, administrator status and
 * detached starts are scripted through standin::testing, and installers and signed manifests come
 * from a TestHttpsServer. initTestCase builds the core and server once and points the configured
 * manifest URL at that server. init then resets the scripted machine to a quiet, elevated state,
 * pins LbxUpdate's clock to 14:00 today through m_now, deletes the state directory and restores
 * the configuration values the rows rely on. Assertions read back server request logs, recorded
 * startDetached calls, files in the state directory and the JSON state from loadState.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "TestEnvironment.h"
#include "TestHttpsServer.h"
#include "UpdateTestSupport.h"
#include "standin/DetachedProcesses.h"
#include "standin/TcpTable.h"
#include "standin/Testing.h"

// QTest::addColumn and QFETCH need the column type registered as a metatype; classIdle_data uses a
// QList of connections as a column.
Q_DECLARE_METATYPE(QList<standin::network::TcpConnection>)

namespace
{

const auto NewVersion = QStringLiteral("4.11.5.34");
// Path on the test server for the installer body; installerRequests counts requests to exactly
// this path.
const auto InstallerPath = QStringLiteral("/dl/setup.exe");

// Deterministic 5000-byte installer body: byte i is (i * 7 + 3) mod 251, so byte 0 is 3 and byte 1
// is 10. Every helper that needs the installer rebuilds the same bytes, so checksums computed in
// different places agree.
QByteArray installerBytes()
{
    QByteArray data;
    for (int i = 0; i < 5000; ++i) {
        data.append(char((i * 7 + 3) % 251));
    }
    return data;
}

// Lower-case hex SHA-256, 64 characters, in the same form the manifest and Release carry.
QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

standin::network::TcpConnection connection(quint16 localPort, quint16 remotePort,
                                           standin::network::TcpState state = standin::network::TcpState::Established)
{
    standin::network::TcpConnection row;
    row.localAddress = QHostAddress(QStringLiteral("10.0.0.2"));
    row.localPort = localPort;
    row.remoteAddress = QHostAddress(QStringLiteral("10.0.0.1"));
    row.remotePort = remotePort;
    row.state = state;
    row.owningProcess = 4;
    return row;
}

// A process table of a student computer without any class program.
void scriptQuietMachine()
{
    // Three root processes in session 0. None of them matches the program names that classIdle
    // treats as a running class program.
    QList<standin::processes::ProcessInfo> processes;
    for (const auto& name : {QStringLiteral("systemd"), QStringLiteral("corlan-service"), QStringLiteral("corlan-server")}) {
        standin::processes::ProcessInfo process;
        process.name = name;
        process.sessionId = 0;
        process.userName = QStringLiteral("root");
        processes.append(process);
    }
    // Empty tables for both families, so no connection can mark a class session as active unless a
    // test installs one.
    standin::testing::setProcesses(processes);
    standin::testing::setTcpTable(standin::network::AddressFamily::IPv4, QList<standin::network::TcpConnection>{});
    standin::testing::setTcpTable(standin::network::AddressFamily::IPv6, QList<standin::network::TcpConnection>{});
}

}

// Download, apply and the update runs, in this process over the real platform plug-in with the
// stand-in scripted, against a real HTTPS server.
class LbxUpdateApplyTest : public QObject
{
    Q_OBJECT
private:
    // m_core is owned through m_update and lives for the whole test case.
    CorlanConfiguration& config()
    {
        return *m_core->configuration();
    }

    // Where a verified installer for NewVersion is expected to sit: the state directory plus a
    // file name that embeds the version.
    QString target() const
    {
        return LbxUpdate::stateDir() + QStringLiteral("/Labrix-%1-windows-x64-setup.exe").arg(NewVersion);
    }

    // Release number 34 pointing at InstallerPath on the test server. Checksum and size are taken
    // from the given bytes, so the default matches what serveManifest serves; rows then override
    // single fields.
    LbxUpdate::Release release(const QByteArray& installer = installerBytes()) const
    {
        LbxUpdate::Release result;
        result.release = 34;
        result.version = NewVersion;
        result.url = m_server->httpsUrl(InstallerPath).toString();
        result.sha256 = sha256(installer);
        result.size = installer.size();
        return result;
    }

    // A signed manifest of that release number for the installer served at InstallerPath.
    void serveManifest(int number, const QString& extraTop = {})
    {
        const auto installer = installerBytes();
        const auto manifest = QStringLiteral(R"({"product": "labrix", "release": %1, "notes": "n" %2, "platforms": {"windows-x64": {"version": "%3", "url": "%4", "sha256": "%5", "size": %6}}})")
                                  .arg(number)
                                  .arg(extraTop, NewVersion, m_server->httpsUrl(InstallerPath).toString(), sha256(installer))
                                  .arg(installer.size())
                                  .toUtf8();
        // The trailing false is the same in every response built in this file.
        m_server->setResponse(QStringLiteral("/m/labrix.json"), {200, manifest, {}, false});
        // The signature is computed over the exact manifest bytes just served, Base64-encoded with
        // a trailing newline. Changing either response alone would break verification.
        m_server->setResponse(QStringLiteral("/m/labrix.json.sig"),
                              {200, TestSigning::signEd25519(m_signingKey, manifest).toBase64() + "\n", {}, false});
        // The installer itself is served so that a download after a manifest check can succeed.
        m_server->setResponse(InstallerPath, {200, installer, {}, false});
    }

    int installerRequests() const
    {
        // Counts every request logged since init cleared the log, so 0 means no download was tried
        // and 1 means exactly one.
        int count = 0;
        for (const auto& request : m_server->requests()) {
            count += request.path == InstallerPath.toUtf8() ? 1 : 0;
        }
        return count;
    }

    QList<standin::testing::Call> detachedStarts() const
    {
        // Only startDetached calls on the Processes facility count as attempts to launch the
        // update script; other recorded calls are ignored.
        QList<standin::testing::Call> result;
        for (const auto& call : standin::testing::calls(standin::testing::Facility::Processes)) {
            if (call.operation == QLatin1String("startDetached")) {
                result.append(call);
            }
        }
        return result;
    }

    QStringList stateFiles() const
    {
        // Hidden files are included and names are sorted, so list comparisons catch stray files
        // such as .part leftovers in a stable order.
        return QDir(LbxUpdate::stateDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Writes apply.lock and backdates its modification time against m_now rather than the wall
    // clock, because LbxUpdate reads time through the clock set in init. A negative value puts the
    // lock in the future.
    void writeLock(int minutesAgo)
    {
        const QString path = LbxUpdate::stateDir() + QStringLiteral("/apply.lock");
        QVERIFY(writeFile(path, "x"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(m_now.addSecs(-60 * minutesAgo), QFileDevice::FileModificationTime));
    }

private Q_SLOTS:
    // ComSpec is cleared for the whole run, so apply uses its default command processor unless a
    // test sets it. applyStartsTheScript sets it and unsets it again itself.
    void initTestCase()
    {
        qunsetenv("ComSpec");
        const auto error = m_update.start(CorlanCore::Component::CLI, QStringLiteral("LbxUpdateApplyTest"), true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // m_core and m_server are plain pointers into m_update, which keeps owning both.
        m_core = m_update.core;
        m_server = m_update.server.get();
        m_signingKey = m_update.signingKey;
        // autoRun and applyNow fetch the manifest from this URL. Tests that need a manifest
        // publish it with serveManifest, and rows without one see a 404-style failure.
        config().setUpdateManifestUrl(m_server->httpsUrl(QStringLiteral("/m/labrix.json")).toString());
    }

    void init()
    {
        // Clears recorded calls and scripted tables from the previous test before the quiet
        // machine is set up again.
        standin::testing::reset();
        standin::testing::setAdministrator(true);
        scriptQuietMachine();
        LbxUpdate::resetSecuredStateDir();
        // A fixed 14:00 keeps the update-window rows deterministic: 22–6 excludes it and 22–15
        // includes it. The lambda captures this, so later changes to m_now reach the clock too.
        m_now = QDateTime(QDate::currentDate(), QTime(14, 0));
        LbxUpdate::setClock([this]() { return m_now; });
        // Each test starts with no state directory, so checks that the directory was never created
        // are meaningful.
        QDir(LbxUpdate::stateDir()).removeRecursively();
        m_server->clearResponses();
        m_server->clearRequests();
        // Mode 0 with an empty 0–0 window is the baseline. Server port 21100 with 100 sessions and
        // demo port 21400 are the numbers the classIdle and autoRun port rows are built around.
        config().setUpdateMode(0);
        config().setUpdateWindowStart(0);
        config().setUpdateWindowEnd(0);
        config().setCorlanServerPort(21100);
        config().setMaximumSessionCount(100);
        config().setDemoServerPort(21400);
    }

    // Nothing is touched and nothing is fetched before the release passes every check.
    void downloadChecksFirst_data()
    {
        // Each row breaks one field of an otherwise valid release and names the expected error. An
        // empty url keeps the HTTPS URL from release().
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("sha");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("error");

        const auto noDownload = QStringLiteral("manifest has no valid https download for this platform");
        const auto noVersion = QStringLiteral("manifest has no plain version text for this platform");
        const auto good = sha256(installerBytes());
        // Plain http is rejected even though the checksum and size are right.
        QTest::newRow("http") << "http://127.0.0.1:1/x.exe" << NewVersion << good << qint64(5000) << noDownload;
        // 63 hex characters, one short of a SHA-256, gives the same error as a bad URL.
        QTest::newRow("short checksum") << QString() << NewVersion << good.left(63) << qint64(5000) << noDownload;
        QTest::newRow("size 0") << QString() << NewVersion << good << qint64(0) << noDownload;
        // The version ends up in a file name and in the script. Traversal, quotes, percent signs,
        // blanks, line ends, a leading blank and non-ASCII letters must all be rejected, even when
        // only a trailing CR or LF is added to a valid version.
        QTest::newRow("version leaves folder") << QString() << "../../x" << good << qint64(5000) << noVersion;
        QTest::newRow("version with quote") << QString() << "4.11\"&calc" << good << qint64(5000) << noVersion;
        QTest::newRow("version with variable") << QString() << "%PATH%" << good << qint64(5000) << noVersion;
        QTest::newRow("version with blank") << QString() << "4.11 5" << good << qint64(5000) << noVersion;
        QTest::newRow("version with line end") << QString() << "4.11\r\nx" << good << qint64(5000) << noVersion;
        QTest::newRow("version ending in line feed") << QString() << "4.11.5.34\n" << good << qint64(5000) << noVersion;
        QTest::newRow("version ending in carriage return") << QString() << "4.11.5.34\r" << good << qint64(5000) << noVersion;
        QTest::newRow("version with leading blank") << QString() << " 4.11.5.34" << good << qint64(5000) << noVersion;
        QTest::newRow("version with non-ASCII letter") << QString() << "4.11.5.34\u00e4" << good << qint64(5000) << noVersion;
    }

    void downloadChecksFirst()
    {
        QFETCH(QString, url);
        QFETCH(QString, version);
        QFETCH(QString, sha);
        QFETCH(qint64, size);
        QFETCH(QString, error);
        // The manifest and installer are served so that a zero request count proves the checks ran
        // before any fetch, not that the server had nothing to give.
        serveManifest(34);

        auto candidate = release();
        if (!url.isEmpty()) {
            candidate.url = url;
        }
        candidate.version = version;
        candidate.sha256 = sha;
        candidate.size = size;
        QString path;
        QString text;
        QVERIFY(!LbxUpdate::downloadInstaller(candidate, &path, &text));
        QCOMPARE(text, error);
        QVERIFY(path.isEmpty());
        // A rejected release must not even create the state directory.
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));
        QCOMPARE(m_server->requests().size(), 0);

        // The version also goes into the script: apply refuses it the same way.
        if (error == QLatin1String("manifest has no plain version text for this platform")) {
            // The installer path does not need to exist here: the version check is expected to
            // fail before anything else happens.
            QVERIFY(!LbxUpdate::apply(candidate, QStringLiteral("/x/setup.exe"), &text));
            QCOMPARE(text, error);
            QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));
            QVERIFY(detachedStarts().isEmpty());
        }
    }

    void verifiedInstallerIsReused()
    {
        // A file at the target that already matches the checksum is used as it is.
        QVERIFY(writeFile(target(), installerBytes()));
        // Administrator rights are dropped and no manifest or installer is served, so success
        // shows the existing file was accepted without a download or a rights check.
        standin::testing::setAdministrator(false);
        QString path;
        QString error;
        QVERIFY2(LbxUpdate::downloadInstaller(release(), &path, &error), qPrintable(error));
        QCOMPARE(path, target());
        QCOMPARE(installerRequests(), 0);
    }

    void downloadKeepsOnlyTheNewInstaller()
    {
        serveManifest(34);
        // An older installer and a partial download of another version should both be cleared once
        // the new installer verifies.
        const QString older = LbxUpdate::stateDir() + QStringLiteral("/Labrix-4.11.4.32-windows-x64-setup.exe");
        const QString leftOver = LbxUpdate::stateDir() + QStringLiteral("/Labrix-4.11.4.31-windows-x64-setup.exe.part");
        QVERIFY(writeFile(older, "old"));
        QVERIFY(writeFile(leftOver, "part"));
        // A file that is not an installer must survive the cleanup.
        QVERIFY(writeFile(LbxUpdate::stateDir() + QStringLiteral("/notes.txt"), "kept"));
        // An earlier download of the same name that does not verify is replaced.
        QVERIFY(writeFile(target(), "broken"));

        QString path;
        QString error;
        // One request means the broken file at the target was replaced by a fresh download, not
        // accepted.
        QVERIFY2(LbxUpdate::downloadInstaller(release(), &path, &error), qPrintable(error));
        QCOMPARE(path, target());
        QCOMPARE(readFile(target()), installerBytes());
        QCOMPARE(installerRequests(), 1);
        // The older installer and the .part file are gone; only the new installer and notes.txt
        // remain.
        QCOMPARE(stateFiles(), (QStringList{QFileInfo(target()).fileName(), QStringLiteral("notes.txt")}));
    }

    // A failed download leaves everything as it was: no part file, the earlier installers, and an
    // earlier file of the same name until a new one is verified.
    void failedDownloadLeavesNoTrace_data()
    {
        // announced is passed to the server as the response's announced length; -1 is used for the
        // rows that leave it unset.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");

        const auto checksum = QStringLiteral("downloaded file does not match signed checksum");
        auto changed = installerBytes();
        // Flipping one bit at offset 2500 keeps the size at 5000 but changes the SHA-256.
        changed[2500] = char(changed[2500] ^ 1);
        QTest::newRow("one byte changed") << changed << qint64(-1) << 200 << checksum;
        // The server announces 5000 bytes but sends 3000. The error text is expected to end with
        // the HTTP status rather than a checksum complaint.
        QTest::newRow("cut off") << installerBytes().left(3000) << qint64(5000) << 200 << QStringLiteral("(HTTP 200)");
        // 4 MiB of extra bytes after the real installer must fail on the checksum and leave no
        // partial file behind.
        QTest::newRow("longer than signed") << installerBytes() + QByteArray(4 * 1024 * 1024, 'x') << qint64(-1) << 200 << checksum;
        // Exactly one byte short with no announced length: the transfer ends normally and only the
        // checksum catches it.
        QTest::newRow("shorter, complete") << installerBytes().left(4999) << qint64(-1) << 200 << checksum;
        QTest::newRow("not found") << QByteArray("no") << qint64(-1) << 404 << QStringLiteral("(HTTP 404)");
    }

    void failedDownloadLeavesNoTrace()
    {
        QFETCH(QByteArray, body);
        QFETCH(qint64, announced);
        QFETCH(int, status);
        QFETCH(QString, error);

        TestHttpsServer::Response response{status, body, {}, false};
        response.announcedLength = announced;
        // Only the installer path is served; downloadInstaller is called directly, without a
        // manifest.
        m_server->setResponse(InstallerPath, response);
        const QString older = LbxUpdate::stateDir() + QStringLiteral("/Labrix-4.11.4.32-windows-x64-setup.exe");
        QVERIFY(writeFile(older, "old"));
        // An unverified file already at the target name must stay as it is after a failed
        // download.
        QVERIFY(writeFile(target(), "earlier"));

        QString path;
        QString text;
        QVERIFY(!LbxUpdate::downloadInstaller(release(), &path, &text));
        QVERIFY2(text.endsWith(error), qPrintable(text));
        QCOMPARE(installerRequests(), 1);
        QCOMPARE(readFile(older), QByteArray("old"));
        QCOMPARE(readFile(target()), QByteArray("earlier"));
        // Exactly the two files written above remain, so no .part file was left behind.
        QCOMPARE(stateFiles().size(), 2);
    }

    void downloadNeedsAdministratorRights()
    {
        serveManifest(34);
        standin::testing::setAdministrator(false);
        QString text;
        // A null path pointer is accepted; the rights check fails before anything is written or
        // fetched.
        QVERIFY(!LbxUpdate::downloadInstaller(release(), nullptr, &text));
        QCOMPARE(text, QStringLiteral("administrator rights required"));
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));
        QCOMPARE(installerRequests(), 0);
    }

    void applyStartsTheScript()
    {
        const auto log = m_update.programDataPath() + QStringLiteral("/actions.log");
        // The action log lets processes outside this one see scripted actions; the test later
        // reads it to confirm the detached start was logged.
        qputenv(standin::testing::ActionLogVariable, log.toLocal8Bit());
        // A custom ComSpec shows up as the first argument of the detached start, which proves
        // apply takes the command processor from this variable.
        qputenv("ComSpec", "/usr/local/bin/cmd-stand-in");
        QVERIFY(writeFile(target(), installerBytes()));
        // A stale apply-result.json from an earlier run; apply is expected to delete it so it is
        // not mistaken for the result of this run.
        QVERIFY(writeFile(LbxUpdate::stateDir() + QStringLiteral("/apply-result.json"), "{}"));

        QString error;
        const bool applied = LbxUpdate::apply(release(), target(), &error);
        // Both variables are unset before QVERIFY2, because a failing QVERIFY returns at once and
        // would otherwise leak them into later tests.
        qunsetenv("ComSpec");
        qunsetenv(standin::testing::ActionLogVariable);
        QVERIFY2(applied, qPrintable(error));

        const QString script = LbxUpdate::stateDir() + QStringLiteral("/apply.cmd");
        const auto starts = detachedStarts();
        QCOMPARE(starts.size(), 1);
        // The script is run as "<processor> /c <script>", with the script written into the state
        // directory.
        QCOMPARE(starts.first().arguments, (QStringList{QStringLiteral("/usr/local/bin/cmd-stand-in"), QStringLiteral("/c"), script}));
        // Other processes see the start in the action log.
        const auto logged = standin::testing::actionLog(log);
        const auto detached = std::count_if(logged.cbegin(), logged.cend(), [](const QVariantMap& entry) {
            return entry.value(QStringLiteral("operation")).toString() == QLatin1String("startDetached");
        });
        QCOMPARE(detached, 1);

        const auto text = readFile(script);
        // The script starts with echo off and setlocal, and ends by deleting the lock at the :end
        // label, so the lock is released however the script leaves its body.
        QVERIFY(text.startsWith("@echo off\r\nsetlocal\r\nset \"INST="));
        QVERIFY(text.endsWith(":end\r\ndel \"%LOCK%\" >nul 2>&1\r\nendlocal\r\n\r\n"));
        // Every line feed in the script must belong to a CRLF pair, so no bare LF line ends.
        QCOMPARE(text.count("\r\n"), text.count('\n'));
        // Installer path, target version and release number are embedded as quoted set lines,
        // which is why they are validated before apply writes anything.
        QVERIFY(text.contains(QByteArray("\r\nset \"SETUP=" + target().toUtf8() + "\"\r\n")));
        QVERIFY(text.contains("\r\nset \"TOVER=4.11.5.34\"\r\nset \"TOREL=34\"\r\n"));

        // The lock file holds the UTC start time in ISO form, here m_now converted to UTC.
        const auto lock = QDateTime::fromString(QString::fromUtf8(readFile(LbxUpdate::stateDir() + QStringLiteral("/apply.lock"))), Qt::ISODate);
        QCOMPARE(lock, m_now.toUTC());
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir() + QStringLiteral("/apply-result.json")));

        const auto state = LbxUpdate::loadState();
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("applying"));
        // The message reports the installed version and the target version joined by an arrow.
        QCOMPARE(state.value(QStringLiteral("message")).toString(), QStringLiteral("4.11.4.33 -> 4.11.5.34"));
        QCOMPARE(state.value(QStringLiteral("applyStarted")).toString(), m_now.toUTC().toString(Qt::ISODate));

        // The default command processor.
        QVERIFY(QFile::remove(LbxUpdate::stateDir() + QStringLiteral("/apply.lock")));
        // The error pointer is optional and is left out here.
        QVERIFY(LbxUpdate::apply(release(), target()));
        QCOMPARE(detachedStarts().last().arguments.first(), QStringLiteral("cmd"));
    }

    void applyRefusals()
    {
        QString error;
        // When the script cannot be started, apply must leave no lock and no status behind;
        // otherwise later runs would see an update in progress.
        standin::testing::setDetachedStartRefused(true);
        QVERIFY(!LbxUpdate::apply(release(), target(), &error));
        QCOMPARE(error, QStringLiteral("cannot start update script"));
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir() + QStringLiteral("/apply.lock")));
        QVERIFY(LbxUpdate::loadState().value(QStringLiteral("status")).isUndefined());

        standin::testing::setDetachedStartRefused(false);
        // The directory left by the refused start is removed, so the next check can prove a
        // non-administrator creates nothing.
        QDir(LbxUpdate::stateDir()).removeRecursively();
        standin::testing::setAdministrator(false);
        QVERIFY(!LbxUpdate::apply(release(), target(), &error));
        QCOMPARE(error, QStringLiteral("administrator rights required"));
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));

        standin::testing::setAdministrator(true);
        // A double quote in the installer path would break the quoted set line, so apply refuses
        // it before any start.
        QVERIFY(!LbxUpdate::apply(release(), QStringLiteral("/tmp/a\"b.exe"), &error));
        QCOMPARE(error, QStringLiteral("unsafe characters in a path of the update script"));
        QVERIFY(detachedStarts().isEmpty());
    }

    void lockAge_data()
    {
        QTest::addColumn<int>("minutesAgo");
        QTest::addColumn<bool>("held");
        // The lock counts as stale somewhere between 59 and 61 minutes old. A lock dated in the
        // future is still treated as held.
        QTest::newRow("59 minutes") << 59 << true;
        QTest::newRow("61 minutes") << 61 << false;
        QTest::newRow("in the future") << -30 << true;
    }

    void lockAge()
    {
        QFETCH(int, minutesAgo);
        QFETCH(bool, held);
        writeLock(minutesAgo);
        QString error;
        // apply succeeds exactly when the lock is not held.
        QCOMPARE(LbxUpdate::apply(release(), target(), &error), !held);
        if (held) {
            QCOMPARE(error, QStringLiteral("an update is already being applied"));
            // A held lock stops apply before the script file is written.
            QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir() + QStringLiteral("/apply.cmd")));
        }
        QCOMPARE(detachedStarts().size(), held ? 0 : 1);
    }

    void collectApplyResult_data()
    {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QString>("lastResult");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("badRelease");
        QTest::addColumn<QString>("status");

        // A rolled-back release becomes the bad release and the status becomes failed. An ok
        // result keeps the earlier bad release of 30 and sets uptodate.
        QTest::newRow("rolled back") << QByteArray(R"({"result":"rolledback","release":34,"from":"4.11.4.33","to":"4.11.5.34"})")
                                     << "rolledback" << "4.11.4.33 -> 4.11.5.34" << 34 << "failed";
        QTest::newRow("ok") << QByteArray(R"({"result":"ok","release":34,"from":"4.11.4.33","to":"4.11.5.34"})") << "ok"
                            << "4.11.4.33 -> 4.11.5.34" << 30 << "uptodate";
        // The bad release is taken from the result file (35), not from the pending record (34).
        QTest::newRow("backup failed") << QByteArray(R"({"result":"backupfailed","release":35,"from":"a","to":"b"})")
                                       << "backupfailed" << "a -> b" << 35 << "failed";
        // Unparsable JSON still clears the file and the pending record. It gives an empty
        // lastResult, a detail of only the arrow, no bad release and status failed.
        QTest::newRow("not JSON") << QByteArray("{\"result\":\"ok\", broken") << "" << " -> " << 0 << "failed";
    }

    void collectApplyResult()
    {
        QFETCH(QByteArray, result);
        QFETCH(QString, lastResult);
        QFETCH(QString, detail);
        QFETCH(int, badRelease);
        QFETCH(QString, status);

        // State as it would look while an update runs: an earlier bad release of 30, a pending
        // record for release 34 and status applying.
        QVERIFY(LbxUpdate::saveState({{QStringLiteral("badRelease"), 30},
                                      {QStringLiteral("pending"), QJsonObject{{QStringLiteral("release"), 34}}},
                                      {QStringLiteral("status"), QStringLiteral("applying")}}));
        const QString file = LbxUpdate::stateDir() + QStringLiteral("/apply-result.json");
        QVERIFY(writeFile(file, result));
        LbxUpdate::collectApplyResult();
        // The result file is consumed in every row, including the one that cannot be parsed.
        QVERIFY(!QFileInfo::exists(file));
        const auto state = LbxUpdate::loadState();
        QCOMPARE(state.value(QStringLiteral("lastResult")).toString(), lastResult);
        QCOMPARE(state.value(QStringLiteral("lastResultDetail")).toString(), detail);
        QCOMPARE(state.value(QStringLiteral("lastResultAt")).toString(), m_now.toUTC().toString(Qt::ISODate));
        QCOMPARE(state.value(QStringLiteral("badRelease")).toInt(), badRelease);
        QCOMPARE(state.value(QStringLiteral("status")).toString(), status);
        QVERIFY(!state.contains(QStringLiteral("pending")));

        // Nothing waiting: nothing changes.
        LbxUpdate::collectApplyResult();
        QCOMPARE(LbxUpdate::loadState(), state);
    }

    void classIdle_data()
    {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QList<standin::network::TcpConnection>>("ipv4");
        QTest::addColumn<bool>("ipv6Readable");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<QString>("reason");

        using standin::network::TcpState;
        const QList<standin::network::TcpConnection> none;
        // The row baseline is server port 21100 and demo port 21400. An empty reason means the
        // class is idle.
        QTest::newRow("quiet") << QStringList() << none << true << 100 << QString();
        QTest::newRow("master") << QStringList{QStringLiteral("corlan-master")} << none << true << 100 << "corlan-master is running";
        // Program names match regardless of case, but only as whole names: "corlan-master-helper"
        // does not count.
        QTest::newRow("configurator, other case")
            << QStringList{QStringLiteral("Corlan-Configurator")} << none << true << 100 << "Corlan-Configurator is running";
        QTest::newRow("similar name") << QStringList{QStringLiteral("corlan-master-helper")} << none << true << 100 << QString();
        // With 100 sessions, local ports 21101 to 21200 count as session ports and 21201 does not.
        QTest::newRow("server port + 3") << QStringList() << QList{connection(21103, 50000)} << true << 100 << "a class session is active";
        QTest::newRow("highest session port") << QStringList() << QList{connection(21200, 50000)} << true << 100 << "a class session is active";
        QTest::newRow("beyond the sessions") << QStringList() << QList{connection(21201, 50000)} << true << 100 << QString();
        // With a session count of 0, 21101 still counts as active but 21102 does not.
        QTest::newRow("session count 0") << QStringList() << QList{connection(21101, 50000)} << true << 0 << "a class session is active";
        QTest::newRow("session count 0, port + 2") << QStringList() << QList{connection(21102, 50000)} << true << 0 << QString();
        // Only established connections count; TIME_WAIT and a listening socket on the server port
        // itself are ignored.
        QTest::newRow("not established") << QStringList() << QList{connection(21103, 50000, TcpState::TimeWait)} << true << 100 << QString();
        QTest::newRow("listening") << QStringList() << QList{connection(21100, 0, TcpState::Listen)} << true << 100 << QString();
        // A connection whose remote port is the demo server port counts as an active class
        // session.
        QTest::newRow("receiving a broadcast") << QStringList() << QList{connection(40000, 21400)} << true << 100 << "a class session is active";
        // An unreadable IPv6 table does not by itself block the update.
        QTest::newRow("IPv6 unreadable") << QStringList() << none << false << 100 << QString();
    }

    void classIdle()
    {
        QFETCH(QStringList, programs);
        QFETCH(QList<standin::network::TcpConnection>, ipv4);
        QFETCH(bool, ipv6Readable);
        QFETCH(int, sessions);
        QFETCH(QString, reason);

        // Without a program, the quiet process table from init stays in place.
        if (!programs.isEmpty()) {
            standin::processes::ProcessInfo process;
            process.name = programs.first();
            process.userName = QStringLiteral("teacher");
            standin::testing::setProcesses({process});
        }
        standin::testing::setTcpTable(standin::network::AddressFamily::IPv4, ipv4);
        if (!ipv6Readable) {
            // std::nullopt scripts the IPv6 table as unreadable, as opposed to empty.
            standin::testing::setTcpTable(standin::network::AddressFamily::IPv6, std::nullopt);
        }
        config().setMaximumSessionCount(sessions);

        // The sentinel shows that classIdle writes a reason only when it reports the class as
        // busy.
        QString text = QStringLiteral("unchanged");
        QCOMPARE(LbxUpdate::classIdle(&text), reason.isEmpty());
        QCOMPARE(text, reason.isEmpty() ? QStringLiteral("unchanged") : reason);
    }

    // The real tables: a master connected to this computer's server port, over IPv4 and IPv6.
    void classIdleSeesRealConnections_data()
    {
        QTest::addColumn<QHostAddress>("address");
        QTest::newRow("IPv4") << QHostAddress(QHostAddress::LocalHost);
        QTest::newRow("IPv6") << QHostAddress(QHostAddress::LocalHostIPv6);
    }

    void classIdleSeesRealConnections()
    {
        QFETCH(QHostAddress, address);
        // Resetting again without scripting any TCP table means the real connection tables are
        // read; only the process list and administrator status are scripted.
        standin::testing::reset();
        standin::testing::setAdministrator(true);
        standin::testing::setProcesses({});

        QTcpServer server;
        // Port 0 lets the system choose a free port, which then becomes the configured server
        // port.
        if (!server.listen(address, 0)) {
            QSKIP("no loopback for this protocol");
        }
        config().setCorlanServerPort(server.serverPort());
        // One session is enough here; the connection lands on the server port itself.
        config().setMaximumSessionCount(1);
        QTcpSocket master;
        master.connectToHost(address, server.serverPort());
        // Both ends must be fully connected before classIdle runs, or the connection might not be
        // established in the table yet.
        QVERIFY(master.waitForConnected(10000));
        QVERIFY(server.waitForNewConnection(10000));

        QString reason;
        QVERIFY(!LbxUpdate::classIdle(&reason));
        QCOMPARE(reason, QStringLiteral("a class session is active"));
    }

    // The automatic run, one row per step that ends it.
    void autoRun_data()
    {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<int>("mode");
        // A release of 0 means serveManifest is not called, so every manifest and installer
        // request fails.
        QTest::addColumn<int>("manifestRelease");  // 0: the server is down
        QTest::addColumn<QString>("manifestExtra");
        QTest::addColumn<int>("checkedHoursAgo");  // -1: never
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("downloaded");
        // Rollout rows compare this bucket with the manifest's rollout percentage.
        QTest::addColumn<int>("bucket");
        QTest::addColumn<int>("badRelease");
        QTest::addColumn<int>("lockMinutesAgo");  // -1: none
        QTest::addColumn<bool>("resultWaiting");
        QTest::addColumn<int>("windowStart");
        QTest::addColumn<int>("windowEnd");
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("localPort");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<bool>("startRefused");
        // As the rows show, result is -1 on an error, 0 when nothing is to be done, 1 when an
        // update is announced or waits, and 2 when the script was started.
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("pendingAfter");  // "set", "none" or "same"

        const auto ready = QStringLiteral("update 4.11.5.34 ready - ");
        //                                         elev   mode rel extra checked pend  dl     bkt bad lock  result  ws we program port sess refused
        QTest::newRow("not elevated") << false << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << true << 0 << 0 << QString() << 0 << 100 << false
                                      << -1 << "administrator rights required" << "none";
        // Mode 2 disables updates, but the waiting result is still collected before autoRun stops.
        QTest::newRow("disabled, result waiting") << true << 2 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << true << 0 << 0 << QString() << 0 << 100 << false
                                                  << 0 << "automatic updates disabled" << "none";
        // A 20-minute-old lock means another update is running, so no check is made.
        QTest::newRow("update in progress") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << 20 << false << 0 << 0 << QString() << 0 << 100 << false
                                            << 0 << "update in progress" << "none";
        // A check five hours ago is recent enough: nothing is fetched and the message stays empty.
        // The seven-hour row does fetch.
        QTest::newRow("checked 5 h ago") << true << 0 << 34 << QString() << 5 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                         << 0 << "" << "none";
        QTest::newRow("checked 7 h ago, up to date") << true << 0 << 33 << QString() << 7 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                                     << 0 << "up to date (4.11.4.33)" << "none";
        QTest::newRow("check fails") << true << 0 << 0 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                     << -1 << "manifest: " << "none";
        // Mode 1 reports the new release without downloading it.
        QTest::newRow("notify only") << true << 1 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                     << 1 << "update 4.11.5.34 available (notify only)" << "none";
        QTest::newRow("paused") << true << 0 << 34 << ", \"paused\": true" << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                << 0 << "release 4.11.5.34 paused" << "none";
        // A bucket equal to the rollout percentage is excluded and a bucket one lower is included,
        // so this computer is in when bucket < rollout.
        QTest::newRow("rollout 30, bucket 30") << true << 0 << 34 << ", \"rollout\": 30" << -1 << false << false << 30 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                               << 0 << "release 4.11.5.34 not yet rolled out to this computer" << "none";
        QTest::newRow("rollout 30, bucket 29") << true << 0 << 34 << ", \"rollout\": 30" << -1 << false << false << 29 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                               << 2 << "applying update 4.11.5.34" << "set";
        // A release that was rolled back here before is skipped even though it is newer.
        QTest::newRow("rolled back here") << true << 0 << 34 << QString() << -1 << false << false << 10 << 34 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                          << 0 << "release 4.11.5.34 was rolled back on this computer - skipped" << "none";
        // A pending record plus a verified installer on disk is enough to apply. The last check
        // was one hour ago, so the unreachable server is never asked.
        QTest::newRow("pending, server down") << true << 0 << 0 << QString() << 1 << true << true << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                              << 2 << "applying update 4.11.5.34" << "set";
        // A pending record without an installer has to be downloaded. With no server response the
        // download fails and the pending record is dropped.
        QTest::newRow("pending, download fails") << true << 0 << 0 << QString() << 1 << true << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << false
                                                 << -1 << "download failed: " << "none";
        // The 22:00–6:00 window excludes 14:00. The installer is fetched and recorded as pending,
        // then autoRun waits.
        QTest::newRow("window 22-6 at 14:00") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 22 << 6 << QString() << 0 << 100 << false
                                              << 1 << ready + "waiting for update window" << "set";
        QTest::newRow("master running") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << "corlan-master" << 0 << 100 << false
                                        << 1 << ready + "postponed: corlan-master is running" << "set";
        // The connection is scripted into the IPv6 table, so both address families are checked.
        QTest::newRow("connection to port + 3") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 21103 << 100 << false
                                                << 1 << ready + "postponed: a class session is active" << "set";
        QTest::newRow("session count 0") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 21101 << 0 << false
                                         << 1 << ready + "postponed: a class session is active" << "set";
        // A refused start is an error, but the pending record and the downloaded installer stay
        // for the next run.
        QTest::newRow("start refused") << true << 0 << 34 << QString() << -1 << false << false << 10 << 0 << -1 << false << 0 << 0 << QString() << 0 << 100 << true
                                       << -1 << "cannot start update script" << "set";
        // The last check was eight hours ago, so the manifest is fetched. The 61-minute lock is
        // stale, and the 22:00–15:00 window wraps past midnight and includes 14:00.
        QTest::newRow("applies") << true << 0 << 34 << QString() << 8 << false << false << 10 << 0 << 61 << false << 22 << 15 << QString() << 0 << 100 << false
                                 << 2 << "applying update 4.11.5.34" << "set";
    }

    void autoRun()
    {
        QFETCH(bool, elevated);
        QFETCH(int, mode);
        QFETCH(int, manifestRelease);
        QFETCH(QString, manifestExtra);
        QFETCH(int, checkedHoursAgo);
        QFETCH(bool, pending);
        QFETCH(bool, downloaded);
        QFETCH(int, bucket);
        QFETCH(int, badRelease);
        QFETCH(int, lockMinutesAgo);
        QFETCH(bool, resultWaiting);
        QFETCH(int, windowStart);
        QFETCH(int, windowEnd);
        QFETCH(QString, program);
        QFETCH(int, localPort);
        QFETCH(int, sessions);
        QFETCH(bool, startRefused);
        QFETCH(int, result);
        QFETCH(QString, message);
        QFETCH(QString, pendingAfter);

        if (manifestRelease > 0) {
            serveManifest(manifestRelease, manifestExtra);
        }
        // The bucket is always written into the saved state; the other keys appear only when a row
        // asks for them.
        QJsonObject state{{QStringLiteral("bucket"), bucket}};
        if (badRelease > 0) {
            state.insert(QStringLiteral("badRelease"), badRelease);
        }
        if (checkedHoursAgo >= 0) {
            // lastCheck is stored in UTC relative to the pinned clock, so "hours ago" is exact.
            state.insert(QStringLiteral("lastCheck"), m_now.toUTC().addSecs(-3600 * checkedHoursAgo).toString(Qt::ISODate));
        }
        const auto candidate = release();
        if (pending) {
            // The pending record matches release(), so a verified installer at the target can be
            // applied without the manifest.
            state.insert(QStringLiteral("pending"), QJsonObject{{QStringLiteral("release"), 34},
                                                                {QStringLiteral("version"), NewVersion},
                                                                {QStringLiteral("url"), candidate.url},
                                                                {QStringLiteral("sha256"), candidate.sha256},
                                                                {QStringLiteral("size"), 5000},
                                                                {QStringLiteral("rollout"), 100}});
        }
        QVERIFY(LbxUpdate::saveState(state));
        if (downloaded) {
            QVERIFY(writeFile(target(), installerBytes()));
        }
        if (lockMinutesAgo >= 0) {
            writeLock(lockMinutesAgo);
        }
        const QString resultFile = LbxUpdate::stateDir() + QStringLiteral("/apply-result.json");
        if (resultWaiting) {
            QVERIFY(writeFile(resultFile, R"({"result":"ok","release":33,"from":"4.11.4.32","to":"4.11.4.33"})"));
        }
        config().setUpdateMode(mode);
        config().setUpdateWindowStart(windowStart);
        config().setUpdateWindowEnd(windowEnd);
        config().setMaximumSessionCount(sessions);
        if (!program.isEmpty()) {
            standin::processes::ProcessInfo process;
            process.name = program;
            process.userName = QStringLiteral("teacher");
            standin::testing::setProcesses({process});
        }
        if (localPort > 0) {
            // The IPv4 table stays empty from init; only IPv6 gets the connection.
            standin::testing::setTcpTable(standin::network::AddressFamily::IPv6, QList{connection(quint16(localPort), 50123)});
        }
        standin::testing::setDetachedStartRefused(startRefused);
        // Rights are set last, after the setup above has written files into the state directory.
        standin::testing::setAdministrator(elevated);
        const auto stateBefore = LbxUpdate::loadState();

        QString text = QStringLiteral("unset");
        QCOMPARE(LbxUpdate::autoRun(&text), result);
        // Messages that end in ": " carry transport or server detail after the prefix, so only the
        // prefix is compared.
        if (message.endsWith(QLatin1String(": "))) {
            QVERIFY2(text.startsWith(message), qPrintable(text));
        } else {
            QCOMPARE(text, message);
        }

        const auto after = LbxUpdate::loadState();
        // The result file is consumed whenever autoRun has rights, whatever the row's outcome.
        QCOMPARE(QFileInfo::exists(resultFile), resultWaiting && !elevated);
        if (resultWaiting && elevated) {
            QCOMPARE(after.value(QStringLiteral("lastResult")).toString(), QStringLiteral("ok"));
        }
        // "set" means a download was recorded as pending and the installer is on disk. "same" rows
        // fall into the else branch.
        if (pendingAfter == QLatin1String("set")) {
            const auto recorded = after.value(QStringLiteral("pending")).toObject();
            QCOMPARE(recorded.value(QStringLiteral("release")).toInt(), 34);
            QCOMPARE(recorded.value(QStringLiteral("version")).toString(), NewVersion);
            QCOMPARE(recorded.value(QStringLiteral("sha256")).toString(), candidate.sha256);
            QCOMPARE(recorded.value(QStringLiteral("size")).toInt(), 5000);
            QVERIFY(QFileInfo::exists(target()));
        } else {
            QVERIFY(!after.contains(QStringLiteral("pending")));
        }
        if (result == 2) {
            QCOMPARE(after.value(QStringLiteral("status")).toString(), QStringLiteral("applying"));
            QCOMPARE(detachedStarts().size(), 1);
        } else {
            QVERIFY(detachedStarts().isEmpty());
        }
        // A check happened exactly when the manifest was asked for.
        const bool fetched = std::any_of(m_server->requests().cbegin(), m_server->requests().cend(),
                                         [](const TestHttpsServer::Request& request) { return request.path == "/m/labrix.json"; });
        // lastCheck must change exactly when the manifest was requested; a failed fetch also
        // counts as a check.
        QCOMPARE(fetched, after.value(QStringLiteral("lastCheck")) != stateBefore.value(QStringLiteral("lastCheck")));
        if (!elevated) {
            // Without rights, the stored state must be left untouched.
            QCOMPARE(after, stateBefore);
        }
    }

    void applyNow_data()
    {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<int>("manifestRelease");
        QTest::addColumn<QString>("manifestExtra");
        QTest::addColumn<int>("lockMinutesAgo");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("message");

        // The state saved in applyNow marks release 34 as rolled back and was checked just now.
        // Mode 2, the 22–6 window and a running corlan-master are set too. The applies row shows
        // that none of them, nor a rollout of 0, stops applyNow.
        QTest::newRow("not elevated") << false << 34 << QString() << -1 << false << "administrator rights required";
        // Being up to date counts as success for applyNow.
        QTest::newRow("up to date") << true << 33 << QString() << -1 << true << "up to date (4.11.4.33)";
        QTest::newRow("server down") << true << 0 << QString() << -1 << false << "manifest: ";
        // A paused release still stops applyNow, with a message of its own.
        QTest::newRow("paused") << true << 34 << ", \"paused\": true" << -1 << false << "release 4.11.5.34 is paused by the publisher";
        // The ten-minute lock blocks the apply step with the same error that apply itself gives.
        QTest::newRow("update running") << true << 34 << QString() << 10 << false << "an update is already being applied";
        // Neither rollout nor a rolled-back release, nor the window, nor a class stop it.
        QTest::newRow("applies") << true << 34 << ", \"rollout\": 0" << -1 << true << "updating 4.11.4.33 -> 4.11.5.34";
    }

    void applyNow()
    {
        QFETCH(bool, elevated);
        QFETCH(int, manifestRelease);
        QFETCH(QString, manifestExtra);
        QFETCH(int, lockMinutesAgo);
        QFETCH(bool, applied);
        QFETCH(QString, message);

        if (manifestRelease > 0) {
            serveManifest(manifestRelease, manifestExtra);
        }
        QVERIFY(LbxUpdate::saveState({{QStringLiteral("badRelease"), 34},
                                      {QStringLiteral("lastCheck"), m_now.toUTC().toString(Qt::ISODate)}}));
        if (lockMinutesAgo >= 0) {
            writeLock(lockMinutesAgo);
        }
        config().setUpdateMode(2);
        config().setUpdateWindowStart(22);
        config().setUpdateWindowEnd(6);
        standin::processes::ProcessInfo master;
        master.name = QStringLiteral("corlan-master");
        standin::testing::setProcesses({master});
        standin::testing::setAdministrator(elevated);

        QString text;
        QCOMPARE(LbxUpdate::applyNow(&text), applied);
        QVERIFY2(message.endsWith(QLatin1String(": ")) ? text.startsWith(message) : text == message, qPrintable(text));
        // Only the "updating" outcome starts the script, exactly once.
        QCOMPARE(detachedStarts().size(), text.startsWith(QLatin1String("updating")) ? 1 : 0);
        // applyNow never leaves a pending record, whether it applies or not.
        QVERIFY(!LbxUpdate::loadState().contains(QStringLiteral("pending")));
    }

private:
    // Owns the core, the HTTPS server and the signing key for the whole test case.
    UpdateTestCore m_update;
    CorlanCore* m_core = nullptr;
    TestHttpsServer* m_server = nullptr;
    // Key used by serveManifest to sign each manifest; it is copied from m_update in initTestCase.
    QString m_signingKey;
    // Current time as LbxUpdate sees it; init sets it and the clock lambda reads it on every call.
    QDateTime m_now;
};

CORLAN_TEST_GUILESS_MAIN(LbxUpdateApplyTest)
#include "test_lbxupdateapply.moc"
