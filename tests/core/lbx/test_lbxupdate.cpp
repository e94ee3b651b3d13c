/*
 * Tests the update check code in LbxUpdate against an HTTPS test server and the system calls
 * recorded by standin::testing. initTestCase starts one UpdateTestCore and takes its core, server
 * and signing key. init resets before each test function: it resets the recorded calls, marks the
 * process elevated, forgets whether the state folder was secured, clears the clock override,
 * deletes the state folder, and empties the server's responses, its requests and the update
 * settings. serveManifest puts a manifest and its Ed25519 signature on the server and points the
 * setting at them. The tests then call fetchRelease, check or httpGet and inspect the release, the
 * message, the saved state and the requests the server saw.
 */
#include <QtTest>

#include <QBuffer>
#include <QJsonDocument>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "TestEnvironment.h"
#include "TestHttpsServer.h"
#include "UpdateTestSupport.h"
#include "standin/Testing.h"

namespace
{

// Builds a manifest that has release 34, notes "n" and a windows-x64 entry. extraTop is inserted
// right after the notes, so it must begin with a comma. platformEntry becomes the body of the
// platform object, and an empty one gives {}.
QByteArray manifestJson(const QString& extraTop = {}, const QString& platformEntry = QString::fromUtf8(R"("version": "4.11.5.34", "url": "https://example.invalid/x.exe", "sha256": "ABCDEF", "size": 123)"))
{
    return QString::fromUtf8(R"({"product": "labrix", "release": 34, "notes": "n" %1, "platforms": {"windows-x64": {%2}}})")
        .arg(extraTop, platformEntry)
        .toUtf8();
}

// Keeps only the Power facility calls whose first argument is icacls. The rest of each call is
// joined with spaces, so tests compare whole command lines.
QStringList icaclsCalls()
{
    QStringList result;
    for (const auto& call : standin::testing::calls(standin::testing::Facility::Power)) {
        if (call.arguments.value(0) == QLatin1String("icacls")) {
            result.append(call.arguments.mid(1).join(QLatin1Char(' ')));
        }
    }
    return result;
}

}

class LbxUpdateTest : public QObject
{
    Q_OBJECT
private:
    CorlanConfiguration& config()
    {
        return *m_core->configuration();
    }

    // Serves the manifest (signed over exactly these bytes unless a signature is given) at
    // /m/labrix.json and its signature beside it; the manifest address goes into the settings.
    void serveManifest(const QByteArray& manifest, const QByteArray& signatureText = {})
    {
        // Only a null signatureText (the default) makes this sign the exact manifest bytes. The
        // base64 text gets a trailing newline, which verifySignature tolerates.
        const auto signature = signatureText.isNull() ? TestSigning::signEd25519(m_signingKey, manifest).toBase64() + "\n" : signatureText;
        m_server->setResponse(QStringLiteral("/m/labrix.json"), {200, manifest, {}, false});
        m_server->setResponse(QStringLiteral("/m/labrix.json.sig"), {200, signature, {}, false});
        // The manifest URL is set last, so tests that need a different address override it after
        // calling this.
        config().setUpdateManifestUrl(m_server->httpsUrl(QStringLiteral("/m/labrix.json")).toString());
    }

    void setElevated(bool elevated)
    {
        standin::testing::setAdministrator(elevated);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The final true is passed through to start. An empty error text means the core and the
        // server came up.
        const auto error = m_update.start(CorlanCore::Component::CLI, QStringLiteral("LbxUpdateTest"), true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_core = m_update.core;
        m_server = m_update.server.get();
        m_signingKey = m_update.signingKey;
        // The recording is reset after start, so calls made while starting are not counted by any
        // test.
        standin::testing::reset();
    }

    void init()
    {
        standin::testing::reset();
        setElevated(true);
        // Makes the next save secure the folder again, as it would in a new process (see
        // elevatedSaveSecuresOnce).
        LbxUpdate::resetSecuredStateDir();
        // Clears any fixed clock that an earlier test set.
        LbxUpdate::setClock({});
        QDir(LbxUpdate::stateDir()).removeRecursively();
        m_server->clearResponses();
        m_server->clearRequests();
        // An empty address makes manifestUrl fall back to the default channel address, as the
        // "blank address" row shows.
        config().setUpdateManifestUrl({});
        config().setUpdateChannel(QStringLiteral("stable"));
    }

    void identity()
    {
        // The build's own release and version, which check compares the manifest against.
        QCOMPARE(LbxUpdate::currentRelease(), 33);
        QCOMPARE(LbxUpdate::currentVersion(), QStringLiteral("4.11.4.33"));
        QCOMPARE(LbxUpdate::platformKey(), QStringLiteral("windows-x64"));
        QCOMPARE(LbxUpdate::stateDir(), m_update.programDataPath() + QStringLiteral("/Labrix/updates"));
    }

    void channelAndManifestUrl_data()
    {
        // The channel is trimmed and lowercased, and underscore and punctuation are dropped, e.g.
        // "  Beta_2 " becomes "beta2". When nothing is left it becomes "stable". A non-blank
        // configured address is used trimmed but otherwise unchanged, and a blank one falls back
        // to base + channel + ".json".
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("manifestUrl");
        QTest::addColumn<QString>("expectedChannel");
        QTest::addColumn<QString>("expectedUrl");
        const auto base = QStringLiteral("https://update.labrix.net/win/labrix/");
        QTest::newRow("default") << QStringLiteral("stable") << QString() << "stable" << base + "stable.json";
        QTest::newRow("sanitised") << QStringLiteral("  Beta_2 ") << QString() << "beta2" << base + "beta2.json";
        QTest::newRow("nothing left") << QStringLiteral("_!?") << QString() << "stable" << base + "stable.json";
        QTest::newRow("empty") << QString() << QString() << "stable" << base + "stable.json";
        QTest::newRow("hyphen kept") << QStringLiteral("pre-release") << QString() << "pre-release" << base + "pre-release.json";
        QTest::newRow("blank address") << QStringLiteral("beta") << QStringLiteral("   ") << "beta" << base + "beta.json";
        QTest::newRow("address unchanged") << QStringLiteral("beta") << QStringLiteral(" https://h/x.json?a=1 ") << "beta"
                                           << "https://h/x.json?a=1";
    }

    void channelAndManifestUrl()
    {
        QFETCH(QString, channel);
        QFETCH(QString, manifestUrl);
        QFETCH(QString, expectedChannel);
        QFETCH(QString, expectedUrl);
        config().setUpdateChannel(channel);
        config().setUpdateManifestUrl(manifestUrl);
        QCOMPARE(LbxUpdate::updateChannel(), expectedChannel);
        QCOMPARE(LbxUpdate::manifestUrl(), expectedUrl);
    }

    void mode_data()
    {
        // Values outside 0 to 2 fall back to 0.
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("negative") << -1 << 0;
        QTest::newRow("automatic") << 0 << 0;
        QTest::newRow("notify") << 1 << 1;
        QTest::newRow("disabled") << 2 << 2;
        QTest::newRow("three") << 3 << 0;
    }

    void mode()
    {
        QFETCH(int, value);
        QFETCH(int, expected);
        config().setUpdateMode(value);
        QCOMPARE(LbxUpdate::mode(), expected);
        // Restored so later tests see mode 0.
        config().setUpdateMode(0);
    }

    void inUpdateWindow_data()
    {
        // The start hour is inclusive and the end hour is exclusive. When start is greater than
        // end the window wraps past midnight: 22-6 is open from 22:00 through 05:59 and closed at
        // 06:00. Equal hours mean always open, and a negative start is treated as 0.
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<bool>("open");
        QTest::newRow("22-6 at 22:00") << 22 << 6 << QTime(22, 0) << true;
        QTest::newRow("22-6 at 23:30") << 22 << 6 << QTime(23, 30) << true;
        QTest::newRow("22-6 at 00:00") << 22 << 6 << QTime(0, 0) << true;
        QTest::newRow("22-6 at 05:59") << 22 << 6 << QTime(5, 59) << true;
        QTest::newRow("22-6 at 06:00") << 22 << 6 << QTime(6, 0) << false;
        QTest::newRow("22-6 at 12:00") << 22 << 6 << QTime(12, 0) << false;
        QTest::newRow("22-6 at 21:59") << 22 << 6 << QTime(21, 59) << false;
        QTest::newRow("8-17 at 08:00") << 8 << 17 << QTime(8, 0) << true;
        QTest::newRow("8-17 at 16:59") << 8 << 17 << QTime(16, 59) << true;
        QTest::newRow("8-17 at 17:00") << 8 << 17 << QTime(17, 0) << false;
        QTest::newRow("8-17 at 07:59") << 8 << 17 << QTime(7, 59) << false;
        QTest::newRow("30-23 always") << 30 << 23 << QTime(12, 0) << true;
        QTest::newRow("equal always") << 5 << 5 << QTime(1, 0) << true;
        QTest::newRow("negative clamps to 0") << -4 << 0 << QTime(13, 0) << true;
    }

    void inUpdateWindow()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QTime, time);
        QFETCH(bool, open);
        config().setUpdateWindowStart(start);
        config().setUpdateWindowEnd(end);
        // Only the time of the fixed date matters to the window.
        LbxUpdate::setClock([time]() { return QDateTime(QDate(2026, 3, 1), time); });
        QCOMPARE(LbxUpdate::inUpdateWindow(), open);
        config().setUpdateWindowStart(0);
        config().setUpdateWindowEnd(0);
    }

    void machineBucket()
    {
        // Not elevated: a value, but nothing is kept or created.
        setElevated(false);
        // Without elevation a value still comes back, but no state folder is created to keep it
        // in.
        const auto unkept = LbxUpdate::machineBucket();
        QVERIFY(unkept >= 0 && unkept <= 99);
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));

        setElevated(true);
        const auto bucket = LbxUpdate::machineBucket();
        QVERIFY(bucket >= 0 && bucket <= 99);
        // With elevation the bucket is stored in the state, and every later call returns the
        // stored value.
        QCOMPARE(LbxUpdate::loadState().value(QStringLiteral("bucket")).toInt(), bucket);
        QCOMPARE(LbxUpdate::machineBucket(), bucket);
        QCOMPARE(LbxUpdate::machineBucket(), bucket);

        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("bucket"), 150}}));
        // A stored 150 is clamped to 99.
        QCOMPARE(LbxUpdate::machineBucket(), 99);
        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("bucket"), QStringLiteral("x")}}));
        // A stored value that is not a number reads as 0.
        QCOMPARE(LbxUpdate::machineBucket(), 0);
    }

    void verifySignature()
    {
        const QByteArray data = "exact bytes\n";
        const auto signature = TestSigning::signEd25519(m_signingKey, data);
        // Ed25519 signatures are 64 bytes, and this one covers exactly the bytes in data.
        QCOMPARE(signature.size(), 64);
        QVERIFY(LbxUpdate::verifySignature(data, signature.toBase64()));
        // Whitespace around the base64 text is ignored.
        QVERIFY(LbxUpdate::verifySignature(data, "  " + signature.toBase64() + "\r\n"));
        QVERIFY(!LbxUpdate::verifySignature(data + ' ', signature.toBase64()));
        // A signature one byte short (63) or one byte long (65) is refused, just like one with a
        // single flipped bit.
        QVERIFY(!LbxUpdate::verifySignature(data, signature.left(63).toBase64()));
        QVERIFY(!LbxUpdate::verifySignature(data, QByteArray(signature + 'x').toBase64()));
        auto wrong = signature;
        wrong[10] = char(wrong[10] ^ 1);
        QVERIFY(!LbxUpdate::verifySignature(data, wrong.toBase64()));
    }

    void manifestFields_data()
    {
        // Each row gives the expected error, or else the expected rollout, paused flag and size.
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("rollout");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<qint64>("size");

        QTest::newRow("plain") << manifestJson() << QString() << 100 << false << qint64(123);
        // The rollout is clamped to 0..100 and defaults to 100.
        QTest::newRow("rollout 150") << manifestJson(QString::fromUtf8(R"(, "rollout": 150)")) << QString() << 100 << false << qint64(123);
        QTest::newRow("rollout -5") << manifestJson(QString::fromUtf8(R"(, "rollout": -5)")) << QString() << 0 << false << qint64(123);
        // A fractional rollout is treated as if it were absent, giving 100.
        QTest::newRow("rollout 50.5") << manifestJson(QString::fromUtf8(R"(, "rollout": 50.5)")) << QString() << 100 << false << qint64(123);
        QTest::newRow("rollout 40") << manifestJson(QString::fromUtf8(R"(, "rollout": 40)")) << QString() << 40 << false << qint64(123);
        QTest::newRow("paused") << manifestJson(QString::fromUtf8(R"(, "paused": true)")) << QString() << 100 << true << qint64(123);
        // Only a JSON true pauses; the string "true" does not.
        QTest::newRow("paused as text") << manifestJson(QString::fromUtf8(R"(, "paused": "true")")) << QString() << 100 << false << qint64(123);
        // A fractional size is truncated, 1500000000.9 becoming 1500000000. A size given as text
        // reads as 0.
        QTest::newRow("size fraction")
            << manifestJson({}, QString::fromUtf8(R"("version": "v", "size": 1500000000.9)")) << QString() << 100 << false << qint64(1500000000);
        QTest::newRow("size as text") << manifestJson({}, QString::fromUtf8(R"("version": "v", "size": "5")")) << QString() << 100 << false << qint64(0);
        // The release must be an integer, and the version must be a non-empty string.
        QTest::newRow("release 34.5")
            << QByteArray(R"({"product": "labrix", "release": 34.5, "platforms": {"windows-x64": {"version": "v"}}})")
            << QStringLiteral("manifest incomplete") << 0 << false << qint64(0);
        QTest::newRow("release missing") << QByteArray(R"({"product": "labrix", "platforms": {"windows-x64": {"version": "v"}}})")
                                         << QStringLiteral("manifest incomplete") << 0 << false << qint64(0);
        QTest::newRow("version empty") << manifestJson({}, QString::fromUtf8(R"("version": "")")) << QStringLiteral("manifest incomplete")
                                       << 0 << false << qint64(0);
        QTest::newRow("version number") << manifestJson({}, QString::fromUtf8(R"("version": 5)")) << QStringLiteral("manifest incomplete")
                                        << 0 << false << qint64(0);
        // The product match is case-sensitive. A product name that differs only in case, a missing
        // platform, an empty entry or a top-level array all give the same "no entry" error.
        QTest::newRow("product Labrix")
            << QByteArray(R"({"product": "Labrix", "release": 34, "platforms": {"windows-x64": {"version": "v"}}})")
            << QStringLiteral("manifest has no entry for windows-x64") << 0 << false << qint64(0);
        QTest::newRow("empty entry") << manifestJson({}, {}) << QStringLiteral("manifest has no entry for windows-x64") << 0 << false
                                     << qint64(0);
        QTest::newRow("other platform")
            << QByteArray(R"({"product": "labrix", "release": 34, "platforms": {"linux-x64": {"version": "v"}}})")
            << QStringLiteral("manifest has no entry for windows-x64") << 0 << false << qint64(0);
        QTest::newRow("array") << QByteArray("[1, 2]") << QStringLiteral("manifest has no entry for windows-x64") << 0 << false
                               << qint64(0);
    }

    void manifestFields()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, error);
        QFETCH(int, rollout);
        QFETCH(bool, paused);
        QFETCH(qint64, size);

        serveManifest(manifest);
        LbxUpdate::Release release;
        // Preset so that a failed fetch can be shown to leave the release untouched.
        release.notes = QStringLiteral("untouched");
        QString errorText;
        const bool fetched = LbxUpdate::fetchRelease(&release, &errorText);
        if (!error.isEmpty()) {
            QVERIFY(!fetched);
            QCOMPARE(errorText, error);
            QCOMPARE(release.notes, QStringLiteral("untouched"));
            return;
        }
        QVERIFY2(fetched, qPrintable(errorText));
        QCOMPARE(release.rollout, rollout);
        QCOMPARE(release.paused, paused);
        QCOMPARE(release.size, size);
        // Every success row uses the default manifest, so release 34 and notes "n" always apply
        // here.
        QCOMPARE(release.release, 34);
        QCOMPARE(release.notes, QStringLiteral("n"));
    }

    void checkFindsNewerRelease()
    {
        // "Beta" is used lowercased as "beta", as the user agent below shows.
        config().setUpdateChannel(QStringLiteral("Beta"));
        serveManifest(manifestJson());
        // The configured address keeps its query; "t" is added, and the signature address takes
        // the same query.
        config().setUpdateManifestUrl(m_server->httpsUrl(QStringLiteral("/m/labrix.json?a=1")).toString());
        // The clock is fixed at 1,800,000,123 seconds. lastCheck is written as UTC ISO text, and t
        // is 1,800,000,123 / 300 = 6,000,000, so the query only changes every five minutes.
        const auto fixed = QDateTime::fromSecsSinceEpoch(1'800'000'123, Qt::UTC);
        LbxUpdate::setClock([fixed]() { return fixed; });

        LbxUpdate::Release release;
        QString message;
        // check returns 1 when the manifest's release is newer than the current one (34 against
        // 33).
        QCOMPARE(LbxUpdate::check(&release, &message), 1);
        QCOMPARE(message, QStringLiteral("update available: 4.11.4.33 -> 4.11.5.34"));
        QCOMPARE(release.version, QStringLiteral("4.11.5.34"));
        // The sha256 value is stored lowercased ("ABCDEF" becomes "abcdef").
        QCOMPARE(release.sha256, QStringLiteral("abcdef"));
        QCOMPARE(release.url, QStringLiteral("https://example.invalid/x.exe"));

        const auto state = LbxUpdate::loadState();
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("available"));
        QCOMPARE(state.value(QStringLiteral("message")).toString(), QString());
        QCOMPARE(state.value(QStringLiteral("current")).toString(), QStringLiteral("4.11.4.33"));
        QCOMPARE(state.value(QStringLiteral("latestRelease")).toInt(), 34);
        QCOMPARE(state.value(QStringLiteral("latestVersion")).toString(), QStringLiteral("4.11.5.34"));
        QCOMPARE(state.value(QStringLiteral("notes")).toString(), QStringLiteral("n"));
        QCOMPARE(state.value(QStringLiteral("lastCheck")).toString(), QStringLiteral("2027-01-15T08:02:03Z"));

        const auto requests = m_server->requests();
        // Two requests are made: the manifest first, then its signature.
        QCOMPARE(requests.size(), 2);
        const QByteArray t = QByteArray::number(1'800'000'123 / 300);
        QCOMPARE(requests[0].path, QByteArray("/m/labrix.json"));
        QCOMPARE(requests[0].query, "a=1&t=" + t);
        QCOMPARE(requests[1].path, QByteArray("/m/labrix.json.sig"));
        QCOMPARE(requests[1].query, "a=1&t=" + t);
        // The user agent names the current version, the platform and the sanitised channel.
        QCOMPARE(requests[0].headers.value("user-agent"), QByteArray("Labrix/4.11.4.33 (windows-x64; beta)"));
    }

    void checkUpToDate()
    {
        // The release number is equal to the current one, so the result is 0 even though the
        // version text differs.
        serveManifest(QByteArray(R"({"product": "labrix", "release": 33, "platforms": {"windows-x64": {"version": "other"}}})"));
        LbxUpdate::Release release;
        QString message;
        QCOMPARE(LbxUpdate::check(&release, &message), 0);
        QCOMPARE(message, QStringLiteral("up to date (4.11.4.33)"));
        QCOMPARE(release.release, 33);
        QCOMPARE(LbxUpdate::loadState().value(QStringLiteral("status")).toString(), QStringLiteral("uptodate"));
    }

    void checkFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("byte changed") << QStringLiteral("tampered");
        QTest::newRow("63-byte signature") << QStringLiteral("short");
        QTest::newRow("65-byte signature") << QStringLiteral("long");
        QTest::newRow("404") << QStringLiteral("404");
        QTest::newRow("oversized manifest") << QStringLiteral("oversized");
        QTest::newRow("redirect to http") << QStringLiteral("redirect");
    }

    void checkFailures()
    {
        QFETCH(QString, kind);
        const auto manifest = manifestJson();
        const auto signature = TestSigning::signEd25519(m_signingKey, manifest);
        QString expected = QStringLiteral("manifest signature invalid");
        if (kind == QLatin1String("tampered")) {
            auto changed = manifest;
            // The body is changed after signing, so the signature no longer matches it.
            changed.replace("\"n\"", "\"m\"");
            serveManifest(changed, signature.toBase64());
        } else if (kind == QLatin1String("short")) {
            serveManifest(manifest, signature.left(63).toBase64());
        } else if (kind == QLatin1String("long")) {
            serveManifest(manifest, QByteArray(signature + 'x').toBase64());
        } else if (kind == QLatin1String("404")) {
            config().setUpdateManifestUrl(m_server->httpsUrl(QStringLiteral("/missing.json")).toString());
            // A 404 and a redirect have messages that depend on the server, so they are checked by
            // prefix and suffix below.
            expected.clear();
        } else if (kind == QLatin1String("oversized")) {
            // Padding with MaximumManifestSize characters on top of the rest pushes the body past
            // the 1048576-byte limit.
            const auto big = manifestJson(QString::fromUtf8(R"(, "pad": "%1")").arg(QString(int(LbxUpdate::MaximumManifestSize), QLatin1Char('x'))));
            serveManifest(big);
            expected = QStringLiteral("manifest: response larger than 1048576 bytes");
        } else {
            // /r.json redirects to the plain HTTP address of the manifest.
            m_server->setResponse(QStringLiteral("/r.json"),
                                  {302, {}, {{"Location", m_server->httpUrl(QStringLiteral("/m/labrix.json")).toEncoded()}}, false});
            serveManifest(manifest);
            config().setUpdateManifestUrl(m_server->httpsUrl(QStringLiteral("/r.json")).toString());
            expected.clear();
        }

        LbxUpdate::Release release;
        QString message;
        // check returns -1 for every kind of failure.
        QCOMPARE(LbxUpdate::check(&release, &message), -1);
        if (kind == QLatin1String("404")) {
            QVERIFY2(message.startsWith(QLatin1String("manifest: ")) && message.endsWith(QLatin1String(" (HTTP 404)")),
                     qPrintable(message));
        } else if (kind == QLatin1String("redirect")) {
            QVERIFY2(message.startsWith(QLatin1String("manifest: ")), qPrintable(message));
            for (const auto& request : m_server->requests()) {
                // Every request the server saw was HTTPS, so the redirect to HTTP was not
                // followed.
                QVERIFY(request.secure);
            }
        } else {
            QCOMPARE(message, expected);
        }
        // The release stays at 0, and the error state records the same message but no
        // latestRelease.
        QCOMPARE(release.release, 0);
        const auto state = LbxUpdate::loadState();
        QCOMPARE(state.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
        QCOMPARE(state.value(QStringLiteral("message")).toString(), message);
        QVERIFY(!state.contains(QStringLiteral("latestRelease")));
    }

    void stalledAnswerTimesOut()
    {
        m_server->setResponse(QStringLiteral("/stall"), {200, {}, {}, true});
        QByteArray body;
        QString error;
        // With a 1500 ms timeout and a response that stalls, the call fails. The status stays 0
        // because no status line arrived.
        QVERIFY(!LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/stall")), 1500, &body, nullptr, &error));
        QVERIFY2(error.endsWith(QLatin1String(" (HTTP 0)")), qPrintable(error));
        // A stalled request is not retried.
        QCOMPARE(m_server->requests().size(), 1);
    }

    void httpGetIntoDevice()
    {
        m_server->setResponse(QStringLiteral("/file"), {200, QByteArray(200000, 'z'), {}, false});
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QString error;
        // With no body array given, the 200000 bytes go straight into the device.
        QVERIFY2(LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/file")), 30000, nullptr, &buffer, &error), qPrintable(error));
        QCOMPARE(buffer.data(), QByteArray(200000, 'z'));

        QBuffer readOnly;
        readOnly.open(QIODevice::ReadOnly);
        // A device opened read-only makes the call fail with "cannot write file".
        QVERIFY(!LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/file")), 30000, nullptr, &readOnly, &error));
        QCOMPARE(error, QStringLiteral("cannot write file"));
    }

    // The forms an HTTP/1.1 answer may take, and those that are refused.
    void httpGetAnswerForms_data()
    {
        // rawHead replaces the whole response head, so malformed and unusual heads can be served
        // as they are.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("error");

        // The chunk extension ";x=y" and the trailer line are skipped, and the chunk sizes are
        // hexadecimal.
        QTest::newRow("chunked, with extension and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            << QByteArray("5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-T: 1\r\n\r\n") << qint64(-1) << QByteArray("hello world")
            << QString();
        // The Transfer-Encoding header name and value are matched without regard to case.
        QTest::newRow("chunked, no trailer") << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n")
                                             << QByteArray("3\r\nabc\r\n0\r\n\r\n") << qint64(-1) << QByteArray("abc") << QString();
        // Chunk size "a" is 10 bytes, which is over the limit of 8.
        QTest::newRow("chunked beyond the limit") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                                  << QByteArray("a\r\n0123456789\r\n0\r\n\r\n") << qint64(8) << QByteArray()
                                                  << QStringLiteral("response larger than 8 bytes");
        QTest::newRow("chunk size not a number") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                                 << QByteArray("zz\r\nabc\r\n0\r\n\r\n") << qint64(-1) << QByteArray()
                                                 << QStringLiteral("invalid chunked transfer from server (HTTP 200)");
        // "10" announces 16 bytes, but the connection closes after 3.
        QTest::newRow("chunked, cut off") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                          << QByteArray("10\r\nabc") << qint64(-1) << QByteArray()
                                          << QStringLiteral("Connection closed before the whole body arrived (HTTP 200)");
        // Without a length or chunking, the body is read until the server closes the connection.
        QTest::newRow("until the connection closes") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << QByteArray("abc") << qint64(-1)
                                                     << QByteArray("abc") << QString();
        // Bare line feeds are accepted, and Content-Length 2 cuts "okEXTRA" down to "ok".
        QTest::newRow("line feeds only") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\n") << QByteArray("okEXTRA")
                                         << qint64(-1) << QByteArray("ok") << QString();
        // The 100 Continue answer is skipped, and the 200 that follows it is used.
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") << QByteArray("ok")
            << qint64(-1) << QByteArray("ok") << QString();
        QTest::newRow("two different lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n") << QByteArray("ok")
            << qint64(-1) << QByteArray() << QStringLiteral("invalid Content-Length from server (HTTP 200)");
        // When the status line is not HTTP, the error quotes it and reports status 0.
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << QByteArray() << qint64(-1) << QByteArray()
                                  << QStringLiteral("invalid response from server: SSH-2.0-OpenSSH (HTTP 0)");
        // A head with a 65000-byte header fits, and a 65536-byte header pushes it past the
        // 65536-byte limit.
        QTest::newRow("headers just under the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + QByteArray(65000, 'p') + "\r\n\r\n")
            << QByteArray("ok") << qint64(-1) << QByteArray("ok") << QString();
        QTest::newRow("headers over the limit")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + QByteArray(65536, 'p') + "\r\n\r\n")
            << QByteArray("ok") << qint64(-1) << QByteArray() << QStringLiteral("response headers larger than 65536 bytes (HTTP 0)");
    }

    void httpGetAnswerForms()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        QFETCH(qint64, maxSize);
        QFETCH(QByteArray, expected);
        QFETCH(QString, error);

        TestHttpsServer::Response response;
        response.rawHead = head;
        response.body = body;
        m_server->setResponse(QStringLiteral("/forms"), response);
        QByteArray received;
        QString text;
        const bool success =
            LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/forms")), 30000, &received, nullptr, &text, maxSize);
        QCOMPARE(text, error);
        // Success exactly when no error text was set. On failure nothing is left in received.
        QCOMPARE(success, error.isEmpty());
        QCOMPARE(received, expected);
    }

    // Redirects within HTTPS, relative ones included, are followed; a loop ends.
    void httpGetFollowsRedirects()
    {
        m_server->setResponse(QStringLiteral("/file"), {200, QByteArray("target"), {}, false});
        m_server->setResponse(QStringLiteral("/a"), {301, {}, {{"Location", "b?x=1"}}, false});
        m_server->setResponse(QStringLiteral("/b"), {307, {}, {{"Location", m_server->httpsUrl(QStringLiteral("/file")).toEncoded()}}, false});
        QByteArray received;
        QString error;
        // /a answers with the relative "b?x=1", which resolves to /b with query x=1. /b then
        // points to /file, so the server sees three requests.
        QVERIFY2(LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/a")), 30000, &received, nullptr, &error), qPrintable(error));
        QCOMPARE(received, QByteArray("target"));
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[1].path, QByteArray("/b"));
        QCOMPARE(requests[1].query, QByteArray("x=1"));

        m_server->setResponse(QStringLiteral("/loop"), {302, {}, {{"Location", "/loop"}}, false});
        // /loop redirects to itself until the redirect limit ends it.
        QVERIFY(!LbxUpdate::httpGet(m_server->httpsUrl(QStringLiteral("/loop")), 30000, &received, nullptr, &error));
        QCOMPARE(error, QStringLiteral("Too many redirects (HTTP 302)"));
    }

    void unelevatedSaveCreatesNothing()
    {
        setElevated(false);
        // Without elevation a save returns false and creates no folder, and no icacls is run.
        QVERIFY(!LbxUpdate::saveState(QJsonObject{{QStringLiteral("status"), QStringLiteral("x")}}));
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));
        QVERIFY(icaclsCalls().isEmpty());

        // A check still answers, unrecorded.
        serveManifest(manifestJson());
        QString message;
        // check still answers 1 with a null release, but nothing is stored.
        QCOMPARE(LbxUpdate::check(nullptr, &message), 1);
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir()));
    }

    void elevatedSaveSecuresOnce()
    {
        const auto folder = QDir::toNativeSeparators(LbxUpdate::stateDir());
        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("status"), QStringLiteral("uptodate")}}));
        // The first elevated save sets the folder's owner and then replaces its permissions, in
        // that order.
        QCOMPARE(icaclsCalls(),
                 QStringList({folder + QStringLiteral(" /setowner *S-1-5-32-544 /T /C /Q"),
                              folder + QStringLiteral(" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F /grant:r *S-1-5-32-544:(OI)(CI)F "
                                                      "/grant:r *S-1-5-32-545:(OI)(CI)RX /C /Q")}));
        QCOMPARE(LbxUpdate::loadState(), QJsonObject({{QStringLiteral("status"), QStringLiteral("uptodate")}}));
        // The state is written as indented JSON in state.json.
        QCOMPARE(readFile(LbxUpdate::stateDir() + QStringLiteral("/state.json")),
                 QJsonDocument(QJsonObject{{QStringLiteral("status"), QStringLiteral("uptodate")}}).toJson(QJsonDocument::Indented));

        standin::testing::clearCalls();
        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("bucket"), 5}}));
        // Later saves in the same process do not secure the folder again.
        QVERIFY(icaclsCalls().isEmpty());

        // In a new process (here: after forgetting) a folder with content is reset inside too.
        LbxUpdate::resetSecuredStateDir();
        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("bucket"), 6}}));
        QCOMPARE(icaclsCalls().size(), 3);
        // The third call resets the permissions of everything inside the folder, because the
        // folder already has content.
        QCOMPARE(icaclsCalls().last(), folder + QDir::separator() + QStringLiteral("* /reset /T /C /Q"));
    }

    void securingFailureFailsTheSave()
    {
        // Makes the icacls call whose first two arguments are the folder and "/inheritance:r"
        // return a result of 5.
        standin::testing::setCommandResult(QStringLiteral("icacls"), {QDir::toNativeSeparators(LbxUpdate::stateDir()), QStringLiteral("/inheritance:r")}, {5, {}});
        QVERIFY(!LbxUpdate::saveState(QJsonObject{{QStringLiteral("status"), QStringLiteral("x")}}));
        // When securing fails, the save fails and state.json is not written.
        QVERIFY(!QFileInfo::exists(LbxUpdate::stateDir() + QStringLiteral("/state.json")));

        // Every later save tries again.
        standin::testing::reset();
        setElevated(true);
        QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("status"), QStringLiteral("x")}}));
        // Once commands run normally again, the next save runs both securing steps again.
        QCOMPARE(icaclsCalls().size(), 2);
    }

    void loadStateTable_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("empty") << QByteArray() << QJsonObject();
        QTest::newRow("array") << QByteArray("[1, 2]") << QJsonObject();
        QTest::newRow("garbage") << QByteArray("{\"a\": ") << QJsonObject();
        QTest::newRow("object") << QByteArray("{\"a\": 1}") << QJsonObject{{QStringLiteral("a"), 1}};
    }

    void loadStateTable()
    {
        QFETCH(QByteArray, content);
        QFETCH(QJsonObject, expected);
        // With no state file, the loaded state is an empty object.
        QCOMPARE(LbxUpdate::loadState(), QJsonObject());
        QVERIFY(QDir().mkpath(LbxUpdate::stateDir()));
        QVERIFY(writeFile(LbxUpdate::stateDir() + QStringLiteral("/state.json"), content));
        // Empty, non-object or unparseable content all load as an empty object.
        QCOMPARE(LbxUpdate::loadState(), expected);
    }

private:
    // Owns the core, the server and the signing key for the whole run. The other fields point into
    // it.
    UpdateTestCore m_update;
    CorlanCore* m_core = nullptr;
    TestHttpsServer* m_server = nullptr;
    QString m_signingKey;
};

CORLAN_TEST_GUILESS_MAIN(LbxUpdateTest)
#include "test_lbxupdate.moc"
