/*
 * Tests the HTTP API controller and the HTTP server's response conversion in-process, with no
 * sockets. It covers default settings, key and error names, the mapping of a Response to status
 * and JSON body, framebuffer scaling, and the connection table: lookup, idle expiry, closing,
 * request statistics, HTML output and destruction. Every test shares one core and one
 * HttpApiConfiguration created in initTestCase. A test that changes a key sets it back before
 * returning, because later tests assume the defaults checked in defaults(). A temporary message
 * handler captures log text so the expiry message can be searched.
 */
#include <QJsonDocument>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "HttpApiConfiguration.h"
#include "HttpApiConnection.h"
#include "HttpApiController.h"
#include "HttpApiHttpServer.h"
#include "TestEnvironment.h"

namespace
{

// Log texts captured by recordMessage; cleared before each capture.
QStringList s_log;

// Keeps only the message text, so the log can be searched for the connection digest and checked
// for the absence of the plain uid.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(context)
    s_log.append(message);
}

// Puts an unrelated Accept header ahead of the one under test, so the lookup must search the
// headers rather than take the first one.
HttpApiController::Request requestWithUid(const QByteArray& name, const QByteArray& value)
{
    HttpApiController::Request request;
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*")}, {name, value}};
    return request;
}

}

// The controller's records, its connection table with expiry, and the conversion of its answers,
// in the test's own process over a core with the test platform.
class ControllerTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<HttpApiConfiguration> m_configuration;

private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::CLI,
                                              QStringLiteral("HttpApiTest"));
        m_configuration = std::make_unique<HttpApiConfiguration>(m_core->configuration());
    }

    void cleanupTestCase()
    {
        m_configuration.reset();
        m_core.reset();
        m_plugins.reset();
    }

    void defaults()
    {
        // These defaults are what the other tests restore to, for example an idle time-out of 60
        // s.
        QCOMPARE(m_configuration->httpServerEnabled(), false);
        QCOMPARE(m_configuration->httpServerPort(), 11080);
        QCOMPARE(m_configuration->connectionLifetime(), 3);
        QCOMPARE(m_configuration->connectionIdleTimeout(), 60);
        QCOMPARE(m_configuration->connectionAuthenticationTimeout(), 15);
        QCOMPARE(m_configuration->connectionLimit(), 32);
        QCOMPARE(m_configuration->httpsEnabled(), false);
        QCOMPARE(m_configuration->tlsCertificateFile(), QString());
        QCOMPARE(m_configuration->tlsPrivateKeyFile(), QString());
    }

    void keysAndErrorTexts()
    {
        QCOMPARE(HttpApiController::keyName(HttpApiController::Key::SessionClientAddress),
                 QStringLiteral("sessionClientAddress"));
        QCOMPARE(HttpApiController::keyName(HttpApiController::Key::State), QStringLiteral("state"));
        QCOMPARE(HttpApiController::keyName(HttpApiController::Key::ValidUntil), QStringLiteral("validUntil"));
        // Key and error values outside the enumerations give an empty string, as NoError does for
        // errors.
        QCOMPARE(HttpApiController::keyName(HttpApiController::Key(23)), QString());
        QCOMPARE(HttpApiController::errorString(HttpApiController::Error::ProtocolMismatch),
                 QStringLiteral("Protocol mismatch error"));
        QCOMPARE(HttpApiController::errorString(HttpApiController::Error(13)), QString());
        QCOMPARE(HttpApiController::errorString(HttpApiController::Error(-1)), QString());
        QCOMPARE(HttpApiController::errorString(HttpApiController::Error::NoError), QString());
    }

    // Each row sets the fields of a Response and gives the status and compact JSON body the
    // conversion must produce.
    void conversion_data()
    {
        using Response = HttpApiController::Response;
        using Error = HttpApiController::Error;
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QByteArray>("binary");
        QTest::addColumn<QVariantList>("list");
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // QJsonObject keeps its keys sorted, so "code", "details" and "message" appear in
        // alphabetical order in every expected body.
        QTest::newRow("error without details")
            << int(Error::InvalidFeature) << QString() << QByteArray() << QVariantList() << QVariantMap() << 400
            << QByteArrayLiteral(R"({"error":{"code":3,"message":"Invalid feature"}})");
        QTest::newRow("error with details")
            << int(Error::FramebufferEncodingError) << QStringLiteral("Unknown error") << QByteArray() << QVariantList()
            << QVariantMap() << 500
            << QByteArrayLiteral(R"({"error":{"code":11,"details":"Unknown error","message":"Framebuffer encoding error"}})");
        // An unknown code still gives 400, and its message is empty because errorString has no
        // text for 13.
        QTest::newRow("unknown error code") << 13 << QString() << QByteArray() << QVariantList() << QVariantMap() << 400
                                            << QByteArrayLiteral(R"({"error":{"code":13,"message":""}})");
        // Each body is built the same way from errorString, so these rows check only the status
        // each error maps to.
        for (const auto& [error, status] : std::initializer_list<std::pair<Error, int>>{
                 {Error::InvalidConnection, 401}, {Error::AuthenticationFailed, 401},
                 {Error::ConnectionLimitReached, 429}, {Error::ConnectionTimedOut, 408},
                 {Error::UnsupportedImageFormat, 503}, {Error::FramebufferNotAvailable, 503},
                 {Error::ProtocolMismatch, 501}, {Error::AuthMethodNotAvailable, 400}}) {
            const auto code = int(error);
            const auto body = QJsonDocument(QJsonObject{
                                                {QStringLiteral("error"),
                                                 QJsonObject{{QStringLiteral("code"), code},
                                                             {QStringLiteral("message"),
                                                              HttpApiController::errorString(error)}}}})
                                  .toJson(QJsonDocument::Compact);
            QTest::addRow("status of %d", code) << code << QString() << QByteArray() << QVariantList() << QVariantMap()
                                               << status << body;
        }
        // Priority of the content fields: raw binary wins over a list, a list wins over a map, and
        // with all three empty the body is "{}".
        QTest::newRow("binary before list") << 0 << QString() << QByteArrayLiteral("raw") << QVariantList{1}
                                            << QVariantMap() << 200 << QByteArrayLiteral("raw");
        QTest::newRow("list before map") << 0 << QString() << QByteArray() << QVariantList{1, QStringLiteral("a")}
                                         << QVariantMap{{QStringLiteral("k"), 1}} << 200
                                         << QByteArrayLiteral(R"([1,"a"])");
        QTest::newRow("empty map") << 0 << QString() << QByteArray() << QVariantList() << QVariantMap() << 200
                                   << QByteArrayLiteral("{}");
        Q_UNUSED(Response())
    }

    void conversion()
    {
        QFETCH(int, error);
        QFETCH(QString, details);
        QFETCH(QByteArray, binary);
        QFETCH(QVariantList, list);
        QFETCH(QVariantMap, map);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        HttpApiController::Response response;
        response.error = HttpApiController::Error(error);
        response.details = details;
        response.binary = binary;
        response.list = list;
        response.map = map;

        const auto converted = HttpApiHttpServer::convertResponse({}, response);
        // The status code is compared as int, so each row can give a plain number.
        QCOMPARE(int(converted.statusCode()), status);
        QCOMPARE(converted.data(), body);
    }

    void framebufferSize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QSize>("framebuffer");
        QTest::addColumn<QSize>("expected");

        // One positive side keeps the aspect ratio: width 640 on 1920x1080 gives 640*1080/1920 =
        // 360, and height 540 gives 960. A side beyond the framebuffer yields the framebuffer
        // itself. When both sides are given they are taken as they are. Zero or negative sides
        // mean no scaling, shown as (-1, -1). With an empty framebuffer the given side is kept and
        // the other becomes 0.
        const QSize hd(1920, 1080);
        QTest::newRow("nothing") << 0 << 0 << hd << QSize(-1, -1);
        QTest::newRow("width 640") << 640 << 0 << hd << QSize(640, 360);
        QTest::newRow("width 3840") << 3840 << 0 << hd << hd;
        QTest::newRow("height 540") << 0 << 540 << hd << QSize(960, 540);
        QTest::newRow("height 2160") << 0 << 2160 << hd << hd;
        QTest::newRow("both stretch") << 100 << 100 << hd << QSize(100, 100);
        QTest::newRow("negative is none") << -5 << -1 << hd << QSize(-1, -1);
        QTest::newRow("empty framebuffer, width") << 100 << 0 << QSize(0, 0) << QSize(100, 0);
        QTest::newRow("empty framebuffer, height") << 0 << 100 << QSize(0, 0) << QSize(0, 100);
    }

    void framebufferSize()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QSize, framebuffer);
        QFETCH(QSize, expected);

        QCOMPARE(HttpApiController::framebufferSize(width, height, framebuffer), expected);
    }

    // A published connection is found by its header in any letter case, with or without braces;
    // left idle it expires, is named in the log by its digest only, and then answers 401.
    void idleConnectionExpires()
    {
        // A 1 s idle time-out lets the connection expire well inside the 5 s wait below; the value
        // goes back to 60 at the end.
        m_configuration->connectionIdleTimeoutProperty()->setValue(1);
        HttpApiController controller(*m_configuration, nullptr);

        const auto uid = QUuid::createUuid();
        // The connection counts as published as soon as this returns, so the first checkConnection
        // needs no waiting.
        controller.publishConnection(uid, controller.makeSharedConnection(QStringLiteral("127.0.0.1"), nullptr));
        QCOMPARE(controller.connectionCount(), 1);

        const auto plain = uid.toString(QUuid::WithoutBraces).toUtf8();
        // The lookup accepts the header name in any letter case, and the uid with or without
        // braces and in upper-case hex.
        QCOMPARE(controller.checkConnection(requestWithUid("connection-uid", plain)).error,
                 HttpApiController::Error::NoError);
        QCOMPARE(controller.checkConnection(requestWithUid("CONNECTION-UID", uid.toByteArray().toUpper())).error,
                 HttpApiController::Error::NoError);
        // A wrong header name means no uid was found, which gives InvalidConnection rather than a
        // parse error.
        QCOMPARE(controller.checkConnection(requestWithUid("Other", plain)).error,
                 HttpApiController::Error::InvalidConnection);

        s_log.clear();
        // The handler is installed only for the wait, and the previous one is restored before any
        // assertion, so failures report normally.
        const auto previousHandler = qInstallMessageHandler(recordMessage);
        const auto expired = QTest::qWaitFor([&]() { return controller.connectionCount() == 0; }, 5000);
        qInstallMessageHandler(previousHandler);
        QVERIFY(expired);

        // Exactly one expiry message must appear, and it must identify the connection by digest.
        // The plain uid is searched case-insensitively because the upper-case form was also sent.
        const auto expiry = s_log.filter(QStringLiteral("idle time exceeded for connection"));
        QCOMPARE(expiry.size(), 1);
        QVERIFY(expiry.first().contains(HttpApiController::connectionDigest(uid)));
        QVERIFY(!s_log.join(QLatin1Char('\n')).contains(QString::fromUtf8(plain), Qt::CaseInsensitive));

        // After expiry the same uid is refused like an unknown one.
        QCOMPARE(controller.checkConnection(requestWithUid("Connection-Uid", plain)).error,
                 HttpApiController::Error::InvalidConnection);
        m_configuration->connectionIdleTimeoutProperty()->setValue(60);
    }

    void closeTwiceAndRates()
    {
        HttpApiController controller(*m_configuration, nullptr);

        const auto uid = QUuid::createUuid();
        controller.publishConnection(uid, controller.makeSharedConnection(QStringLiteral("127.0.0.1"), nullptr));
        const auto request = requestWithUid("Connection-Uid", uid.toByteArray());

        // The first close succeeds with an entirely empty response; closing the same uid again
        // finds nothing.
        const auto first = controller.closeConnection(request, QStringLiteral("any host"));
        QCOMPARE(first.error, HttpApiController::Error::NoError);
        QVERIFY(first.map.isEmpty() && first.list.isEmpty() && first.binary.isEmpty());
        QCOMPARE(controller.closeConnection(request, {}).error, HttpApiController::Error::InvalidConnection);
        QCOMPARE(controller.connectionCount(), 0);

        // This first update sets the baseline. The loop brings the count up to 55, and it counts
        // failing closeConnection calls as API requests too. The second update reports the
        // increase spread over 10 s and rounded down, which is 5. The third update, with no
        // requests in between, reads 0, which shows the rate follows the increase between updates
        // rather than the total.
        controller.updateStatistics();
        for (int i = controller.apiRequestCount(); i < 55; ++i) {
            controller.closeConnection(request, {});
        }
        QCOMPARE(controller.apiRequestCount(), 55);
        controller.updateStatistics();
        QCOMPARE(controller.apiRequestRate(), 5);
        QVERIFY(controller.statisticsInformation().startsWith(
            QStringLiteral("Total API requests: 55 (5/s in the past 10 s)\n<br/>")));
        controller.updateStatistics();
        QCOMPARE(controller.apiRequestRate(), 0);
    }

    // Texts of computers are shown, never interpreted; the uid, a credential, never shows.
    void connectionTableEscapesAndHidesUids()
    {
        HttpApiController controller(*m_configuration, nullptr);
        const auto uid = QUuid::createUuid();
        // The client address contains HTML so the table can be checked for escaping.
        controller.publishConnection(uid, controller.makeSharedConnection(QStringLiteral("<b>lab</b>"), nullptr));

        const auto table = controller.connectionsInformation();
        QVERIFY2(table.contains(QStringLiteral("<td>&lt;b&gt;lab&lt;/b&gt;</td>")), qPrintable(table));
        // Each row starts with the connection's digest; the uid itself must not appear anywhere in
        // the table.
        QVERIFY(table.contains(QStringLiteral("<tr><td>%1</td>").arg(HttpApiController::connectionDigest(uid))));
        QVERIFY(!table.contains(uid.toString(QUuid::WithoutBraces)));
        // The statistics text ends with the client connection count, 1 here.
        QVERIFY(controller.statisticsInformation().endsWith(QStringLiteral("Number of client connections: 1<br/>\n")));
    }

    // Destroying the controller ends its worker thread after the connections it still held.
    void destructionEndsWorkerThread()
    {
        // Three connections are published to the controller. A fourth shared connection is never
        // published and is kept alive past the controller's destruction.
        auto controller = std::make_unique<HttpApiController>(*m_configuration, nullptr);
        for (int i = 0; i < 3; ++i) {
            controller->publishConnection(QUuid::createUuid(),
                                          controller->makeSharedConnection(QStringLiteral("127.0.0.1"), nullptr));
        }
        const auto kept = controller->makeSharedConnection(QStringLiteral("127.0.0.1"), nullptr);
        controller.reset();
        // The last reference, released after the worker has ended, is destroyed where it goes.
        QVERIFY(kept);
    }
};

CORLAN_TEST_MAIN(ControllerTest)

#include "test_controller.moc"
