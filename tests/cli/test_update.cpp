/*
 * Runs a copied corlan-cli's update module against a local HTTPS server that publishes a signed
 * manifest, its signature and an installer. The cases check what check, apply, auto and status
 * print, which files they leave in the update state folder, and which detached starts the platform
 * plug-in records in its action log. initTestCase builds the installation folder, points
 * ProgramData and the plug-in folder at known places, and writes the system configuration with the
 * manifest address, publisher key and the server's CA file. Before each case, init empties the
 * state folder, the action log and the server's responses and requests. After each case, cleanup
 * restores the manifest address that some cases change.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>

#include "TestEnvironment.h"
#include "TestHttpsServer.h"
#include "TestProgram.h"
#include "standin/Testing.h"

namespace
{

// The server path of the installer; every manifest's url points here.
const auto InstallerPath = QStringLiteral("/dl/setup.exe");
// The rows serving release 33 expect "up to date" although this same version is served, so the
// release number decides whether an update is offered.
const auto NewVersion = QStringLiteral("4.11.5.34");

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives empty bytes, so comparisons against expected content fail
    // instead of erroring.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The peak resident memory of a running process so far, in bytes; -1 when it is gone.
qint64 peakMemory(qint64 processId)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // A line such as "VmHWM:   12345 kB": mid(6) drops the label, the first field after
            // trimming is 12345, and 12345 * 1024 = 12641280 bytes.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    // Also when the file has no VmHWM line.
    return -1;
}

// Whether a printed text holds anything that steers a terminal or the direction of what follows
// (line breaks apart).
bool hasControlCharacters(const QString& text)
{
    for (const auto c : text) {
        // Covers the C0 controls except newline, DEL and the C1 range 0x7f–0x9f, and Unicode
        // format characters such as U+202E.
        if (c != QLatin1Char('\n') && (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) ||
                                        c.category() == QChar::Other_Format)) {
            return true;
        }
    }
    return false;
}

QByteArray installerBytes()
{
    QByteArray data;
    // The bytes are the same on every call. For example, i=0 gives 5, i=1 gives 18, and i=19 gives
    // (247+5)%253=252; every value is below 253. This lets serveRelease hash one copy while
    // serving another, equal unless a row changes it.
    for (int i = 0; i < 70000; ++i) {
        data.append(char((i * 13 + 5) % 253));
    }
    return data;
}

}

// The update module as the service host and administrators run it: the real command-line program
// over the real platform plug-in, against a real HTTPS server with a signed release 34.
class UpdateCommandsTest : public QObject
{
    Q_OBJECT
private:
    QString stateDir() const
    {
        // The state folder lies under the temporary ProgramData; init removes it before each case.
        return m_programData.path() + QStringLiteral("/Labrix/updates");
    }

    QString installer() const
    {
        return stateDir() + QStringLiteral("/Labrix-%1-windows-x64-setup.exe").arg(NewVersion);
    }

    // The manifest's checksum and size always describe installerBytes(), while served may differ
    // from it. announced is passed on as the response's announced length; the cut-off row uses it
    // to announce the full size while sending only 30000 bytes.
    void serveRelease(int number, const QByteArray& served = installerBytes(), qint64 announced = -1,
                      const QString& manifestPath = QStringLiteral("/m/labrix.json"))
    {
        const auto signedInstaller = installerBytes();
        // The arg calls fill the markers in order: the release into %1; the version, installer
        // address and hex SHA-256 into %2–%4; the size into %5.
        const auto manifest =
            QStringLiteral(R"({"product": "labrix", "release": %1, "platforms": {"windows-x64": {"version": "%2", "url": "%3", "sha256": "%4", "size": %5}}})")
                .arg(number)
                .arg(NewVersion, m_server.httpsUrl(InstallerPath).toString(),
                     QString::fromLatin1(QCryptographicHash::hash(signedInstaller, QCryptographicHash::Sha256).toHex()))
                .arg(signedInstaller.size())
                .toUtf8();
        m_server.setResponse(manifestPath, {200, manifest, {}, false});
        // The signature lies at the manifest's path plus ".sig". It is an Ed25519 signature over
        // exactly these manifest bytes, base64 encoded.
        m_server.setResponse(manifestPath + QStringLiteral(".sig"),
                             {200, TestSigning::signEd25519(m_signingKey, manifest).toBase64(), {}, false});
        TestHttpsServer::Response response{200, served, {}, false};
        response.announcedLength = announced;
        m_server.setResponse(InstallerPath, response);
    }

    // Runs the installed copy of the program while this thread serves the HTTPS requests.
    TestProgram::Result run(bool administrator, const QStringList& arguments)
    {
        // Set only for this one run, so the child sees it and later runs do not inherit it.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", administrator ? "1" : "0");
        auto result = TestProgram::runServingEvents(m_install.filePath(QStringLiteral("corlan-cli")), arguments);
        qunsetenv("CORLAN_STANDIN_ADMINISTRATOR");
        return result;
    }

    // The manifest address the programs read: this server's, with the path as it is written.
    void setManifestPath(const QString& path)
    {
        // The same ini file initTestCase wrote. The path is appended to the server's base address
        // unchanged, so escapes such as %2B stay as written.
        QSettings store(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini"),
                        QSettings::IniFormat);
        store.setValue(QStringLiteral("Update/ManifestUrl"), QString(m_server.httpsUrl(QString()).toString() + path));
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    QStringList stateFiles() const
    {
        // Hidden files are included and the names are sorted, so an exact list comparison also
        // catches stray dot files.
        return QDir(stateDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    QList<QVariantMap> detachedStarts() const
    {
        QList<QVariantMap> starts;
        // Only startDetached entries count; other logged operations are ignored.
        for (const auto& entry : standin::testing::actionLog(m_actionLog)) {
            if (entry.value(QStringLiteral("operation")).toString() == QLatin1String("startDetached")) {
                starts.append(entry);
            }
        }
        return starts;
    }

    static QJsonObject printedJson(const QString& output)
    {
        // The JSON text, then the result line.
        return QJsonDocument::fromJson(output.left(output.lastIndexOf(QLatin1Char('}')) + 1).toUtf8()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_server.isValid(), qPrintable(m_server.errorText()));
        const auto publicKey = TestSigning::makeEd25519Key(m_keys.path(), &m_signingKey);
        // The public key text is expected to be 64 characters; this value is written as
        // Update/PublisherKey.
        QCOMPARE(publicKey.size(), 64);

        // A teacher's installation: the program with the master beside it.
        const auto build = QCoreApplication::applicationDirPath();
        // corlan-cli runs from a copy outside the build folder. An empty corlan-master beside it
        // is enough to mark a teacher's installation, which studentInstallation removes for its
        // run.
        QVERIFY(QFile::copy(build + QStringLiteral("/corlan-cli"), m_install.filePath(QStringLiteral("corlan-cli"))));
        QFile master(m_install.filePath(QStringLiteral("corlan-master")));
        QVERIFY(master.open(QIODevice::WriteOnly));
        master.close();
        // The copied program finds its plug-ins in the build folder's ../plugins.
        qputenv("CORLAN_PLUGIN_DIR", QDir::cleanPath(build + QStringLiteral("/../plugins")).toLocal8Bit());
        qputenv("ProgramData", m_programData.path().toLocal8Bit());
        m_actionLog = QDir::cleanPath(m_keys.filePath(QStringLiteral("actions.log")));
        qputenv(standin::testing::ActionLogVariable, m_actionLog.toLocal8Bit());
        // With ComSpec unset, applyStartsTheUpdate expects the plain name "cmd" as the started
        // program.
        qunsetenv("ComSpec");

        const auto systemDirectory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
        // The folder is removed first, so only the keys written below are configured.
        QDir(systemDirectory).removeRecursively();
        QSettings store(systemDirectory + QStringLiteral("/Labrix/Labrix.ini"), QSettings::IniFormat);
        store.setValue(QStringLiteral("Core/ApplicationVersion"), 11);
        store.setValue(QStringLiteral("Update/ManifestUrl"), m_server.httpsUrl(QStringLiteral("/m/labrix.json")).toString());
        store.setValue(QStringLiteral("Update/PublisherKey"), publicKey);
        // The program is given the server's CA file so it can accept that server's certificate.
        store.setValue(QStringLiteral("Update/ExtraCaCertificates"), m_server.caCertificateFile());
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    void cleanup()
    {
        // Runs after every case, so a case that changed the manifest path cannot affect the next
        // one.
        setManifestPath(QStringLiteral("/m/labrix.json"));
    }

    void init()
    {
        QDir(stateDir()).removeRecursively();
        QFile::remove(m_actionLog);
        m_server.clearResponses();
        m_server.clearRequests();
    }

    void applyStartsTheUpdate()
    {
        serveRelease(34);
        const auto run = this->run(true, {QStringLiteral("update"), QStringLiteral("apply")});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output + run.errors));
        QCOMPARE(run.output, QStringLiteral("updating 4.11.4.33 -> 4.11.5.34\n[OK]\n"));

        QCOMPARE(readFile(installer()), installerBytes());
        auto golden = readFile(TestEnvironment::sourceDir() + QStringLiteral("/cli/data/apply.cmd"));
        QVERIFY(!golden.isEmpty());
        // The expected script is a file in the source tree; its @INST@ and @STATE@ placeholders
        // become the native paths of this run.
        golden.replace("@INST@", QDir::toNativeSeparators(m_install.path()).toUtf8());
        golden.replace("@STATE@", QDir::toNativeSeparators(stateDir()).toUtf8());
        QCOMPARE(readFile(stateDir() + QStringLiteral("/apply.cmd")), golden);
        // The lock remains because the started script never runs here, and the second apply below
        // depends on it.
        QVERIFY(QFileInfo::exists(stateDir() + QStringLiteral("/apply.lock")));

        const auto state = QJsonDocument::fromJson(readFile(stateDir() + QStringLiteral("/state.json"))).object();
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("applying"));
        QCOMPARE(state.value(QStringLiteral("message")).toString(), QStringLiteral("4.11.4.33 -> 4.11.5.34"));

        // The command processor is started, detached, on the script; the stand-in runs nothing.
        const auto starts = detachedStarts();
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.first().value(QStringLiteral("arguments")).toStringList(),
                 (QStringList{QStringLiteral("cmd"), QStringLiteral("/c"), QDir::toNativeSeparators(stateDir() + QStringLiteral("/apply.cmd"))}));

        // Another run while the script holds the lock.
        const auto again = this->run(true, {QStringLiteral("update"), QStringLiteral("apply")});
        QCOMPARE(again.exitCode, 255);
        QVERIFY2(again.errors.contains(QLatin1String("an update is already being applied")), qPrintable(again.errors));
        QCOMPARE(detachedStarts().size(), 1);
    }

    void studentInstallation()
    {
        serveRelease(34);
        // Without corlan-master the installation counts as a student's.
        QVERIFY(QFile::remove(m_install.filePath(QStringLiteral("corlan-master"))));
        const auto run = this->run(true, {QStringLiteral("update"), QStringLiteral("apply")});
        // The file is recreated before any comparison, so a failing check cannot leave later cases
        // with a student installation.
        QFile master(m_install.filePath(QStringLiteral("corlan-master")));
        QVERIFY(master.open(QIODevice::WriteOnly));
        master.close();
        QCOMPARE(run.exitCode, 0);
        const auto script = readFile(stateDir() + QStringLiteral("/apply.cmd"));
        // The script uses CRLF line ends, and ROLE is set to /Student.
        QVERIFY(script.contains("\r\nset \"ROLE=/Student\"\r\n"));
        QVERIFY(!script.contains("/Teacher"));
    }

    void failedDownloadChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("error");

        auto changed = installerBytes();
        // A single changed byte at offset 1234 must be caught by the SHA-256 comparison.
        changed[1234] = char(changed[1234] + 1);
        QTest::newRow("one byte changed") << changed << qint64(-1) << "downloaded file does not match signed checksum";
        // 30000 of 70000 bytes, with the full size announced, so the transfer ends short and the
        // error carries "(HTTP 200)".
        QTest::newRow("cut off mid-body") << installerBytes().left(30000) << qint64(installerBytes().size()) << "(HTTP 200)";
        // 2 MiB of extra bytes after a correct start still fail the checksum.
        QTest::newRow("longer than signed") << installerBytes() + QByteArray(2 * 1024 * 1024, 'x') << qint64(-1)
                                            << "downloaded file does not match signed checksum";
    }

    void failedDownloadChangesNothing()
    {
        QFETCH(QByteArray, served);
        QFETCH(qint64, announced);
        QFETCH(QString, error);

        // The version printed before the attempt is compared with the one after it, showing the
        // installation is unchanged.
        const auto version = this->run(false, {QStringLiteral("-v")});
        QVERIFY(QDir().mkpath(stateDir()));
        // An older installer in the state folder must survive the failed download byte for byte.
        const QString older = stateDir() + QStringLiteral("/Labrix-4.11.4.32-windows-x64-setup.exe");
        QFile file(older);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("older installer");
        file.close();

        serveRelease(34, served, announced);
        const auto run = this->run(true, {QStringLiteral("update"), QStringLiteral("apply")});
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.errors.contains(error), qPrintable(run.errors));
        QVERIFY(run.output.contains(QLatin1String("[FAIL]")));

        // The check's record and the older installer; nothing else.
        QCOMPARE(stateFiles(), (QStringList{QFileInfo(older).fileName(), QStringLiteral("state.json")}));
        QCOMPARE(readFile(older), QByteArray("older installer"));
        const auto state = QJsonDocument::fromJson(readFile(stateDir() + QStringLiteral("/state.json"))).object();
        // "available" because the check step succeeded before the download failed.
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("available"));
        QVERIFY(detachedStarts().isEmpty());
        QCOMPARE(this->run(false, {QStringLiteral("-v")}).output, version.output);
    }

    void checkCommand()
    {
        serveRelease(34);
        // Checking needs no administrator rights.
        const auto available = run(false, {QStringLiteral("update"), QStringLiteral("check")});
        QCOMPARE(available.exitCode, 0);
        QCOMPARE(available.output, QStringLiteral("update available: 4.11.4.33 -> 4.11.5.34\n[OK]\n"));

        // Without responses the manifest fetch fails. Since this run is not elevated, no state
        // folder may be created.
        m_server.clearResponses();
        const auto failed = run(false, {QStringLiteral("update"), QStringLiteral("check")});
        QCOMPARE(failed.exitCode, 255);
        QVERIFY2(failed.errors.contains(QLatin1String("manifest: ")), qPrintable(failed.errors));
        // Not elevated: nothing recorded.
        QVERIFY(!QFileInfo::exists(stateDir()));
    }

    void applyRefusedOrUpToDate()
    {
        serveRelease(34);
        const auto refused = run(false, {QStringLiteral("update"), QStringLiteral("apply")});
        QCOMPARE(refused.exitCode, 255);
        QVERIFY2(refused.errors.contains(QLatin1String("administrator rights required")), qPrintable(refused.errors));
        // Refused before any request reaches the server.
        QCOMPARE(m_server.requests().size(), 0);

        // Release 33 is not newer, so apply ends successfully with nothing to do.
        serveRelease(33);
        const auto upToDate = run(true, {QStringLiteral("update"), QStringLiteral("apply")});
        QCOMPARE(upToDate.exitCode, 0);
        QCOMPARE(upToDate.output, QStringLiteral("up to date (4.11.4.33)\n[OK]\n"));
    }

    void autoCommand()
    {
        const auto refused = run(false, {QStringLiteral("update"), QStringLiteral("auto")});
        QCOMPARE(refused.exitCode, 255);
        // For auto, the refusal is printed on standard output, not standard error.
        QCOMPARE(refused.output, QStringLiteral("administrator rights required\n[FAIL]\n"));
        QVERIFY(!refused.errors.contains(QLatin1String("administrator rights required")));

        QVERIFY(QDir().mkpath(stateDir()));
        QFile state(stateDir() + QStringLiteral("/state.json"));
        QVERIFY(state.open(QIODevice::WriteOnly));
        // A last check dated far in the future means no check is due, so no request is sent.
        state.write(R"({"lastCheck": "2100-01-01T00:00:00Z"})");
        state.close();
        // Checked "in the future": nothing to do, nothing printed.
        const auto quiet = run(true, {QStringLiteral("update"), QStringLiteral("auto")});
        QCOMPARE(quiet.exitCode, 0);
        QCOMPARE(quiet.output, QStringLiteral("[OK]\n"));
        QCOMPARE(m_server.requests().size(), 0);
    }

    void statusCommand()
    {
        const auto empty = run(false, {QStringLiteral("update"), QStringLiteral("status")});
        QCOMPARE(empty.exitCode, 0);
        const auto printed = printedJson(empty.output);
        // Without a state file, exactly these three keys are printed, and no state folder is
        // created.
        QCOMPARE(printed.keys(), (QStringList{QStringLiteral("current"), QStringLiteral("manifest"), QStringLiteral("mode")}));
        QCOMPARE(printed.value(QStringLiteral("current")).toString(), QStringLiteral("4.11.4.33"));
        QCOMPARE(printed.value(QStringLiteral("manifest")).toString(), m_server.httpsUrl(QStringLiteral("/m/labrix.json")).toString());
        QCOMPARE(printed.value(QStringLiteral("mode")).toInt(), 0);
        QVERIFY(!QFileInfo::exists(stateDir()));

        QVERIFY(QDir().mkpath(stateDir()));
        // The stored current and mode differ from the live ones. The printed current and mode come
        // from the program itself, the other fields from the file, and the file stays byte for
        // byte as written.
        const QByteArray stored = R"({"current": "old", "mode": 7, "latestRelease": 34, "status": "available"})";
        QFile state(stateDir() + QStringLiteral("/state.json"));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write(stored);
        state.close();
        const auto run = this->run(true, {QStringLiteral("update"), QStringLiteral("status")});
        QCOMPARE(run.exitCode, 0);
        // Indented JSON with current as the first key.
        QVERIFY2(run.output.startsWith(QLatin1String("{\n    \"current\": \"4.11.4.33\",\n")), qPrintable(run.output));
        const auto live = printedJson(run.output);
        QCOMPARE(live.value(QStringLiteral("current")).toString(), QStringLiteral("4.11.4.33"));
        QCOMPARE(live.value(QStringLiteral("mode")).toInt(), 0);
        QCOMPARE(live.value(QStringLiteral("latestRelease")).toInt(), 34);
        QCOMPARE(live.value(QStringLiteral("status")).toString(), QStringLiteral("available"));
        QCOMPARE(readFile(stateDir() + QStringLiteral("/state.json")), stored);
        QCOMPARE(stateFiles(), QStringList{QStringLiteral("state.json")});
    }

    // A server that never ends its headers, or chooses a hostile reason phrase: the run fails
    // soon, with a short, plain error, and the program's memory stays near its usual size.
    void hostileServerAnswers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("endless");
        QTest::addColumn<QString>("error");

        const auto manifest = QStringLiteral("/m/labrix.json");
        // Each 1000-byte header line repeats without end, so only the 65536-byte header limit
        // stops the transfer.
        QTest::newRow("endless header lines, manifest")
            << manifest << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("X-Pad: " + QByteArray(1000, 'a') + "\r\n")
            << "response headers larger than 65536 bytes";
        // The status line itself never ends.
        QTest::newRow("endless status line, manifest")
            << manifest << QByteArray("HTTP/1.1 200 ") << QByteArray(1024, 'A') << "response headers larger than 65536 bytes";
        // Here the manifest and signature are valid, so the program gets as far as downloading the
        // installer.
        QTest::newRow("endless header lines, installer")
            << InstallerPath << QByteArray("HTTP/1.1 200 OK\r\n") << QByteArray("X-Pad: " + QByteArray(1000, 'b') + "\r\n")
            << "response headers larger than 65536 bytes";

        // Clears the screen, sets the window title, prints a green "[OK]" over the line's start.
        const QByteArray trick = "\x1b[2J\x1b[H\x1b]0;owned\x07\r\x1b[32m[OK]\x1b[0m\x08\x7f\xc2\x9b" "31m done ";
        // The phrase fits under the header limit, so it is printed, stripped of control characters
        // and cut short.
        QTest::newRow("reason phrase with escape sequences, 60 kB")
            << manifest << QByteArray("HTTP/1.1 404 " + trick + QByteArray(60000, 'x') + "\r\nContent-Length: 0\r\n\r\n")
            << QByteArray() << QStringLiteral("server replied:  [OK]31m done xxxx");
        // 200000 bytes pass the 65536-byte limit before the line ends.
        QTest::newRow("reason phrase of 200 kB")
            << manifest << QByteArray("HTTP/1.1 404 " + trick + QByteArray(200000, 'x') + "\r\nContent-Length: 0\r\n\r\n")
            << QByteArray() << "response headers larger than 65536 bytes";
    }

    void hostileServerAnswers()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, endless);
        QFETCH(QString, error);

        // The valid release is served first, so paths the row does not replace answer normally.
        serveRelease(34);
        TestHttpsServer::Response response;
        response.rawHead = head;
        response.endless = endless;
        m_server.setResponse(path, response);

        // The run, watched: its memory is read while it runs, and this thread serves the server.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "1");
        QProcess process;
        process.setProcessEnvironment(TestProgram::environment());
        // The environment is captured while the variable is set, then the variable is removed so
        // later runs do not inherit it.
        qunsetenv("CORLAN_STANDIN_ADMINISTRATOR");
        QElapsedTimer timer;
        timer.start();
        process.start(m_install.filePath(QStringLiteral("corlan-cli")), {QStringLiteral("update"), QStringLiteral("apply")});
        QVERIFY(process.waitForStarted(60000));
        // Closing the input keeps the program from waiting on it.
        process.closeWriteChannel();
        qint64 peak = 0;
        // The memory is sampled between short event-processing rounds, which let this thread's
        // server answer. The loop gives up after 120 seconds.
        while (process.state() != QProcess::NotRunning && timer.elapsed() < 120000) {
            peak = qMax(peak, peakMemory(process.processId()));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        const auto elapsed = timer.elapsed();
        // A program still running here is killed; the elapsed-time check below then fails.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        // peak > 0 proves at least one sample was read; the limit is 200 MiB.
        QVERIFY2(peak > 0 && peak < 200 * 1024 * 1024, qPrintable(QStringLiteral("peak memory %1 bytes").arg(peak)));
        QVERIFY(process.exitStatus() == QProcess::NormalExit);
        TestProgram::Result run;
        run.exitCode = process.exitCode();
        run.output = QString::fromUtf8(process.readAllStandardOutput());
        run.errors = QString::fromUtf8(process.readAllStandardError());
        // Well before the transfer's own time limits.
        QVERIFY2(elapsed < 20000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.errors.contains(error), qPrintable(run.errors));

        QVERIFY2(!hasControlCharacters(run.errors + run.output), run.errors.toUtf8().toPercentEncoding(" []:-/.\n").constData());
        // A long phrase is cut, and says so.
        QCOMPARE(run.errors.contains(QChar(0x2026)), error.contains(QLatin1String("server replied")));
        // The errors must stay under 600 characters even for the 60 kB phrase.
        QVERIFY2(run.errors.size() < 600, qPrintable(QString::number(run.errors.size())));
        const auto stateFile = readFile(stateDir() + QStringLiteral("/state.json"));
        // The state file stays under 2000 bytes.
        QVERIFY2(stateFile.size() < 2000, qPrintable(QString::number(stateFile.size())));
        const auto state = QJsonDocument::fromJson(stateFile).object();
        QVERIFY(!hasControlCharacters(state.value(QStringLiteral("message")).toString()));
        QVERIFY(detachedStarts().isEmpty());
        QVERIFY(!QFileInfo::exists(installer()));
        // Neither the installer nor a partial ".part" file may remain.
        QVERIFY(!QFileInfo::exists(installer() + QStringLiteral(".part")));
    }

    // An address a redirect or the configuration names reaches the terminal and the state file
    // without control or bidirectional characters and cut to a bounded length, and with its own
    // escapes ("%2B", "%0D%0A") exactly as they are written.
    void addressesInMessages_data()
    {
        QTest::addColumn<QString>("manifestPath");
        QTest::addColumn<QByteArray>("location");
        // What follows the server's "https://127.0.0.1:<port>" in the message, as a pattern.
        QTest::addColumn<QString>("printedPath");

        const auto manifest = QStringLiteral("/m/labrix.json");
        // The pattern for a "?t=" query with digits that follows the configured manifest address
        // in the message.
        const auto query = QStringLiteral("\\?t=[0-9]+");
        // The 60000-character address is cut and marked with an ellipsis.
        QTest::newRow("redirect to a 60000-character address answering 404")
            << manifest << QByteArray("/r/" + QByteArray(60000, 'x')) << QStringLiteral("/r/x+\u2026");
        // The percent-encoded U+009B disappears from the printed path.
        QTest::newRow("redirect to an address with U+009B")
            << manifest << QByteArray("/r/a%C2%9B31mb.json") << QStringLiteral("/r/a31mb\\.json");
        QTest::newRow("redirect to an address with U+202E")
            << manifest << QByteArray("/r/a%E2%80%AEnosj.exe") << QStringLiteral("/r/anosj\\.exe");
        QTest::newRow("manifest address with %2B")
            << QStringLiteral("/m/a%2Bb.json") << QByteArray() << QString(QStringLiteral("/m/a%2Bb\\.json") + query);
        // Escapes in the configured address are printed as written, not decoded into a line break.
        QTest::newRow("manifest address with %0D%0A")
            << QStringLiteral("/m/a%0D%0Ab.json") << QByteArray() << QString(QStringLiteral("/m/a%0D%0Ab\\.json") + query);
        // A raw U+202E in the configured address is dropped from the message.
        QTest::newRow("manifest address with U+202E")
            << QStringLiteral("/m/a\u202Enosj.exe") << QByteArray() << QString(QStringLiteral("/m/anosj\\.exe") + query);
    }

    void addressesInMessages()
    {
        QFETCH(QString, manifestPath);
        QFETCH(QByteArray, location);
        QFETCH(QString, printedPath);

        setManifestPath(manifestPath);
        if (!location.isEmpty()) {
            // A 302 redirects to the row's location. With no response set for that target, the
            // server answers 404, which the expected message names.
            m_server.setResponse(manifestPath, {302, {}, {{QByteArray("Location"), location}}, false});
        }

        const auto run = this->run(true, {QStringLiteral("update"), QStringLiteral("check")});
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.output, QStringLiteral("[FAIL]\n"));
        // The fixed parts are regex-escaped, with the row's own pattern between them.
        const QString message =
            QRegularExpression::escape(QStringLiteral("manifest: Error transferring ") + m_server.httpsUrl(QString()).toString()) +
            printedPath + QRegularExpression::escape(QStringLiteral(" - server replied: Status (HTTP 404)"));
        // Anchored, so the whole standard error must be exactly this one line.
        const QRegularExpression printed(QRegularExpression::anchoredPattern(QStringLiteral("\\[ERROR\\] ") + message + QStringLiteral("\n")));
        QVERIFY2(printed.match(run.errors).hasMatch(), qPrintable(run.errors.left(1000)));
        QVERIFY2(!hasControlCharacters(run.errors), run.errors.toUtf8().toPercentEncoding(" []:-/.\n").constData());
        QVERIFY2(run.errors.size() < 400, qPrintable(QString::number(run.errors.size())));

        // The check's record holds the same message, as small.
        const auto stateFile = readFile(stateDir() + QStringLiteral("/state.json"));
        // The recorded error is also bounded, to under 1000 bytes.
        QVERIFY2(stateFile.size() < 1000, qPrintable(QString::number(stateFile.size())));
        const auto state = QJsonDocument::fromJson(stateFile).object();
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(message))
                    .match(state.value(QStringLiteral("message")).toString())
                    .hasMatch());
        QVERIFY(!hasControlCharacters(QString::fromUtf8(stateFile)));
    }

    // The signature is fetched from the manifest's address as it is written, escapes included.
    void signatureAddressKeepsTheEscapes()
    {
        const auto path = QStringLiteral("/m/a%2Bb.json");
        setManifestPath(path);
        // Served at the escaped path, so the signature must be asked for at that path plus ".sig".
        serveRelease(34, installerBytes(), -1, path);
        const auto run = this->run(false, {QStringLiteral("update"), QStringLiteral("check")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(run.output, QStringLiteral("update available: 4.11.4.33 -> 4.11.5.34\n[OK]\n"));
        const auto requests = m_server.requests();
        // The manifest first, then its signature; the second path keeps %2B rather than turning it
        // into '+'.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(1).path, QByteArray("/m/a%2Bb.json.sig"));
    }

private:
    TestHttpsServer m_server;
    // Holds the signing key files and the action log.
    QTemporaryDir m_keys;
    QTemporaryDir m_install;
    QTemporaryDir m_programData;
    // Filled by makeEd25519Key in initTestCase and used by serveRelease to sign each manifest.
    QString m_signingKey;
    QString m_actionLog;
};

CORLAN_TEST_GUILESS_MAIN(UpdateCommandsTest)
#include "test_update.moc"
