/*
 * Runs the real corlan-cli "power on" inside a private user and network namespace, with
 * corlan-test-wol-namespace as the helper, and checks the Wake-on-LAN datagrams that helper
 * catches on UDP port 9. runInNamespace starts the helper through unshare and turns the JSON it
 * prints into an object. Helper failures and timeouts come back under the key "setupError".
 * initTestCase skips every case when unshare -rn or the ip program is not usable. The cases cover
 * four MAC notations, one send that fails, and wrong MAC lengths. Each case compares exit code,
 * printed status, standard error and the list of destinations.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "TestProgram.h"

// "corlan-cli power on" inside a private network namespace with one veth pair (10.77.0.1/24,
// default route on it): the datagrams that reach a listener on port 9 of every address, so
// nothing leaves this machine's own network.
class WakeOnLanTest : public QObject
{
    Q_OBJECT
private:
    // The JSON object holds the keys finished, exitCode, output, errors, interfaces and datagrams.
    // If anything went wrong before the command ran, it holds setupError instead.
    static QJsonObject runInNamespace(const QString& macAddress, bool withUnreachableInterface = false)
    {
        // A runtime folder of its own, so the program has nothing to warn about on standard error.
        static QTemporaryDir runtime;
        // The folder is set to owner-only access on every call.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        if (withUnreachableInterface) {
            // The helper reads this variable and adds a second veth pair whose broadcast address
            // has an unreachable route.
            environment.insert(QStringLiteral("WOL_UNREACHABLE_INTERFACE"), QStringLiteral("1"));
        }
        QProcess process;
        process.setProcessEnvironment(environment);
        // -r maps the current user to root in a new user namespace and -n gives a new network
        // namespace. The helper sets up its interfaces there, runs the remaining arguments as a
        // command, and prints JSON.
        process.start(QStringLiteral("unshare"),
                      {QStringLiteral("-rn"), QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-test-wol-namespace"),
                       TestProgram::path(QStringLiteral("corlan-cli")), QStringLiteral("power"), QStringLiteral("on"),
                       macAddress});
        // Ninety seconds is longer than the helper's own 60-second wait for the command, so a slow
        // command normally still yields the helper's report.
        if (!process.waitForFinished(90000)) {
            process.kill();
            process.waitForFinished();
            return {{QStringLiteral("setupError"), QStringLiteral("timed out")}};
        }
        const auto output = process.readAllStandardOutput();
        auto result = QJsonDocument::fromJson(output).object();
        // If the output is not a JSON object, object() is empty. The raw output and standard error
        // then become the setup error, so the failure message shows what the helper said.
        if (result.isEmpty()) {
            result[QStringLiteral("setupError")] = QString::fromLocal8Bit(output + process.readAllStandardError());
        }
        return result;
    }

    // Checks both that unprivileged namespaces can be made here and that ip, which the helper uses
    // for every setup step, is on the PATH.
    static bool namespacesWork()
    {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0 &&
               !QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!namespacesWork()) {
            QSKIP("no private network namespaces (unshare -rn) or no ip program here");
        }
    }

    // Four notations of the same six bytes. Each must produce the same packet.
    void macAddressForms_data()
    {
        QTest::addColumn<QString>("macAddress");
        QTest::newRow("hyphens") << QStringLiteral("00-11-22-33-44-55");
        QTest::newRow("colons") << QStringLiteral("00:11:22:33:44:55");
        QTest::newRow("dotted groups") << QStringLiteral("0011.2233.4455");
        QTest::newRow("no separators") << QStringLiteral("001122334455");
    }

    void macAddressForms()
    {
        QFETCH(QString, macAddress);

        const auto result = runInNamespace(macAddress);
        QVERIFY2(!result.contains(QStringLiteral("setupError")), qPrintable(result.value(QStringLiteral("setupError")).toString()));
        QVERIFY(result.value(QStringLiteral("finished")).toBool());
        QCOMPARE(result.value(QStringLiteral("exitCode")).toInt(), 0);
        QCOMPARE(result.value(QStringLiteral("output")).toString().trimmed(), QStringLiteral("[OK]"));
        QCOMPARE(result.value(QStringLiteral("errors")).toString(), QString());

        // The magic packet is six bytes of 0xff followed by the MAC repeated 16 times: 6 + 16 × 6
        // = 102 bytes.
        const QByteArray expected = QByteArray(6, char(0xff)) + QByteArray::fromHex("001122334455").repeated(16);
        QCOMPARE(expected.size(), 102);

        // The limited broadcast first, then the one interface with a broadcast address.
        const auto datagrams = result.value(QStringLiteral("datagrams")).toArray();
        QStringList destinations;
        for (const auto& value : datagrams) {
            const auto datagram = value.toObject();
            destinations.append(datagram.value(QStringLiteral("to")).toString());
            // The helper writes each payload as hex, so it is decoded back before comparing.
            QCOMPARE(QByteArray::fromHex(datagram.value(QStringLiteral("data")).toString().toLatin1()), expected);
        }
        QCOMPARE(destinations, (QStringList{QStringLiteral("255.255.255.255"), QStringLiteral("10.77.0.255")}));

        // Only the namespace's own interfaces exist, so nothing can leave it.
        auto interfaces = result.value(QStringLiteral("interfaces")).toVariant().toStringList();
        // Sorted so the check does not depend on the order in which QNetworkInterface lists them.
        interfaces.sort();
        QCOMPARE(interfaces, (QStringList{QStringLiteral("lo"), QStringLiteral("veth0"), QStringLiteral("veth1")}));
    }

    // One send that fails makes the result false; the other destinations still get theirs.
    void failedSendSpoilsOnlyTheResult()
    {
        const auto result = runInNamespace(QStringLiteral("00:11:22:33:44:55"), true);
        QVERIFY2(!result.contains(QStringLiteral("setupError")), qPrintable(result.value(QStringLiteral("setupError")).toString()));
        // 255 goes with "[FAIL]", and standard error stays empty. The failed send shows only in
        // the result, not as a message.
        QCOMPARE(result.value(QStringLiteral("exitCode")).toInt(), 255);
        QCOMPARE(result.value(QStringLiteral("output")).toString().trimmed(), QStringLiteral("[FAIL]"));
        QCOMPARE(result.value(QStringLiteral("errors")).toString(), QString());
        QStringList destinations;
        for (const auto& value : result.value(QStringLiteral("datagrams")).toArray()) {
            destinations.append(value.toObject().value(QStringLiteral("to")).toString());
        }
        QCOMPARE(destinations, (QStringList{QStringLiteral("255.255.255.255"), QStringLiteral("10.77.0.255")}));
    }

    void invalidAddresses_data()
    {
        QTest::addColumn<QString>("macAddress");
        // One byte short and one byte over. Both must be refused before anything is sent.
        QTest::newRow("five bytes") << QStringLiteral("00:11:22:33:44");
        QTest::newRow("seven bytes") << QStringLiteral("00:11:22:33:44:55:66");
    }

    void invalidAddresses()
    {
        QFETCH(QString, macAddress);

        const auto result = runInNamespace(macAddress);
        QVERIFY2(!result.contains(QStringLiteral("setupError")), qPrintable(result.value(QStringLiteral("setupError")).toString()));
        QCOMPARE(result.value(QStringLiteral("exitCode")).toInt(), 255);
        QVERIFY2(result.value(QStringLiteral("errors")).toString().contains(QLatin1String("Invalid MAC address specified!")),
                 qPrintable(result.value(QStringLiteral("errors")).toString()));
        QCOMPARE(result.value(QStringLiteral("output")).toString().trimmed(), QStringLiteral("[FAIL]"));
        // No datagram at all may leave for an address that was refused.
        QCOMPARE(result.value(QStringLiteral("datagrams")).toArray().size(), 0);
    }
};

CORLAN_TEST_GUILESS_MAIN(WakeOnLanTest)

#include "test_wakeonlan.moc"
