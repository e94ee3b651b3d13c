// The HTTP API under load, as "corlan-cli httpapi runserver" serves it.
//
// 1. wrk with 64 connections (ConnectionLimit 64) against DELETE authentication with an unknown
//    Connection-Uid (pool, controller, worker thread) and against the 404 fallback of the HTTP
//    library (server thread only): requests per second of both, their ratio and the count of 429
//    answers (target 0), and the CPU time per request of the whole server and of its server thread.
//    Then the controller run again with 64 silent sockets held open beside wrk's: requests per
//    second with them against without (target ratio at least 0.9). After a warm-up, every row runs
//    several times, interleaved with the others; the ratios are the medians of the ratios of
//    neighbouring runs, so that both sides saw the same load.
//
//    Target controller / fallback at least 0.3. The fallback is answered where the request was read;
//    a controller request goes to a pool thread and its answer comes back to the server thread, two
//    thread wake-ups, and the server thread's part of it (reading, routing, the hand-off both ways,
//    writing) measures about 2.2 times the fallback's CPU time (88 against 40 us per request on a
//    loaded machine). The server thread alone therefore caps the ratio near 0.45 while the pool
//    threads have cores of their own, and lower where they compete with it for the same cores, as
//    on a loaded machine. Nothing in it is work that could go: answering on the server thread would
//    let a slow operation stall every socket. The server thread's CPU per request, controller /
//    fallback, has its own target of at most 2.5.
// 2. A client polling the framebuffer of a 1920x1080 screen that changes all the time, at a steady
//    5 Hz through a real corlan-server (or, where one encoding takes longer than that allows, at
//    twice the encoding time): the median response time against the median encoding time of the
//    same run (target ratio at most 0.3: the pre-encoding hides most of the encoding).
//
// Usage: corlan-bench-httpapi [seconds per wrk run, default 5] [runs per row, default 5]
// The framebuffer is polled for as long as all runs of one row take together.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "BenchServerSettings.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "ConfigurationStore.h"
#include "PrivateKey.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"
#include "VncTestServer.h"

namespace
{

const auto keyFileMethod = QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314");

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString binary(const char* name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

bool waitForPort(quint16 port)
{
    QTcpSocket probe;
    for (int attempt = 0; attempt < 300; ++attempt) {
        probe.abort();
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) {
            probe.abort();
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

QProcessEnvironment environment()
{
    auto result = QProcessEnvironment::systemEnvironment();
    result.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    result.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                  QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
    return result;
}

void stop(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

struct WrkResult
{
    double requestsPerSecond{0};
    qint64 requests{0};
    qint64 refused{0};
    // CPU time of the API server over the run: all its threads, and its server thread alone.
    double cpuSeconds{0};
    double serverThreadCpuSeconds{0};
};

// wrk counts the answers with status 429 through a script of its own.
WrkResult runWrk(const QString& url, const QString& method, int seconds, const QString& scriptFolder)
{
    const auto script = QDir(scriptFolder).filePath(QStringLiteral("count.lua"));
    QFile file(script);
    file.open(QFile::WriteOnly | QFile::Truncate);
    file.write(QStringLiteral(R"(wrk.method = "%1"
wrk.headers["Connection-Uid"] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) refused = 0 end
function response(status, headers, body) if status == 429 then refused = refused + 1 end end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("refused") end
  io.write(string.format("refused %d\n", total))
end
)").arg(method).toUtf8());
    file.close();

    QProcess wrk;
    wrk.start(QStringLiteral("wrk"), {QStringLiteral("-t4"), QStringLiteral("-c64"),
                                      QStringLiteral("-d%1s").arg(seconds), QStringLiteral("-s"), script, url});
    wrk.waitForFinished(seconds * 1000 + 30000);
    const auto output = QString::fromUtf8(wrk.readAllStandardOutput());

    WrkResult result;
    const auto rate = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(output);
    result.requestsPerSecond = rate.hasMatch() ? rate.captured(1).toDouble() : 0;
    if (!rate.hasMatch()) {
        fprintf(stderr, "wrk gave no rate (%s, exit code %d):\n%s%s\n", qPrintable(url), wrk.exitCode(),
                qPrintable(output), wrk.readAllStandardError().constData());
    }
    const auto requests = QRegularExpression(QStringLiteral("(\\d+) requests in")).match(output);
    result.requests = requests.hasMatch() ? requests.captured(1).toLongLong() : 0;
    const auto refused = QRegularExpression(QStringLiteral("refused (\\d+)")).match(output);
    result.refused = refused.hasMatch() ? refused.captured(1).toLongLong() : -1;
    return result;
}

qint64 median(QList<qint64> values)
{
    if (values.isEmpty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double median(const QList<double>& values)
{
    return ProcessFigures::median(values);
}

// The rates of one kind of run over the repetitions.
struct Series
{
    QList<double> rates;
    // Microseconds of CPU per request: the whole server, its server thread.
    QList<double> cpuPerRequest;
    QList<double> serverThreadCpuPerRequest;
    qint64 refused{0};

    void add(const WrkResult& result)
    {
        rates.append(result.requestsPerSecond);
        refused += std::max<qint64>(result.refused, 0);
        if (result.requests > 0) {
            cpuPerRequest.append(result.cpuSeconds * 1e6 / double(result.requests));
            serverThreadCpuPerRequest.append(result.serverThreadCpuSeconds * 1e6 / double(result.requests));
        }
    }

    QString cpuText() const
    {
        return QStringLiteral("%1 %2").arg(median(cpuPerRequest), 10, 'f', 1).arg(median(serverThreadCpuPerRequest), 10, 'f', 1);
    }

    QString text() const
    {
        const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
        return rates.isEmpty() ? QString()
                               : QStringLiteral("%1 %2..%3")
                                     .arg(median(rates), 12, 'f', 0)
                                     .arg(*low, 8, 'f', 0)
                                     .arg(*high, 0, 'f', 0);
    }
};

// The ratios of two series, run by run: both runs of a pair ran back to back, under much the same
// load from the rest of the machine.
QList<double> ratios(const QList<double>& numerator, const QList<double>& denominator)
{
    QList<double> result;
    for (qsizetype i = 0; i < std::min(numerator.size(), denominator.size()); ++i) {
        result.append(denominator.at(i) > 0 ? numerator.at(i) / denominator.at(i) : 0.0);
    }
    return result;
}

QList<double> ratios(const Series& numerator, const Series& denominator)
{
    return ratios(numerator.rates, denominator.rates);
}

QString ratioText(const QList<double>& values)
{
    if (values.isEmpty()) {
        return {};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("%1 (runs %2..%3)").arg(median(values), 0, 'f', 2).arg(*low, 0, 'f', 2).arg(*high, 0, 'f', 2);
}

int benchmarkRequests(int seconds, int repetitions, const QString& folder)
{
    const auto port = freePort();
    CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
        configuration.setValue(QStringLiteral("HttpServerPort"), port, QStringLiteral("HttpAPI"));
        configuration.setValue(QStringLiteral("ConnectionLimit"), 64, QStringLiteral("HttpAPI"));
    });

    QProcess api;
    api.setProcessEnvironment(environment());
    api.setStandardOutputFile(QProcess::nullDevice());
    api.start(binary("corlan-cli"), {QStringLiteral("httpapi"), QStringLiteral("runserver")});
    if (!waitForPort(port)) {
        fprintf(stderr, "the HTTP API server did not start\n");
        return 1;
    }

    const auto base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    const QString controllerUrl = base + QStringLiteral("/api/v1/authentication/x");
    const QString fallbackUrl = base + QStringLiteral("/nothing/here");
    const auto pid = api.processId();
    const auto measured = [&](const QString& url, const QString& method) {
        const auto cpu = ProcessFigures::cpuSeconds(pid);
        const auto serverThreadCpu = ProcessFigures::threadCpuSeconds(pid, pid);
        auto result = runWrk(url, method, seconds, folder);
        result.cpuSeconds = ProcessFigures::cpuSeconds(pid) - cpu;
        result.serverThreadCpuSeconds = ProcessFigures::threadCpuSeconds(pid, pid) - serverThreadCpu;
        return result;
    };
    const auto runController = [&]() { return measured(controllerUrl, QStringLiteral("DELETE")); };
    const auto runFallback = [&]() { return measured(fallbackUrl, QStringLiteral("GET")); };
    // Sockets that connect and never send: they must not take service from the others.
    const auto runBesideSilentSockets = [&]() {
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 64; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        for (auto& socket : silent) {
            socket->waitForConnected(5000);
        }
        // The server has taken them all in before the measurement starts.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return runController();
    };

    // Warm-up: the pool's threads, the allocator and the caches are the same for every run after it.
    runWrk(controllerUrl, QStringLiteral("DELETE"), 2, folder);
    runWrk(fallbackUrl, QStringLiteral("GET"), 2, folder);

    const auto loadBefore = ProcessFigures::loadAverage();
    Series controller;
    Series fallback;
    Series besideSilent;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        // The controller's run sits next to both runs it is compared with, and every other
        // repetition goes the other way round, so a load that grows or falls favours neither side.
        if (repetition % 2 == 0) {
            besideSilent.add(runBesideSilentSockets());
            controller.add(runController());
            fallback.add(runFallback());
        } else {
            fallback.add(runFallback());
            controller.add(runController());
            besideSilent.add(runBesideSilentSockets());
        }
    }
    const auto loadAfter = ProcessFigures::loadAverage();

    // A server that ended meanwhile shows as a low rate and errors in wrk's count only: it must not
    // pass for a slow one.
    const auto ended = api.waitForFinished(500) || api.state() == QProcess::NotRunning;
    if (ended) {
        fprintf(stderr, "the HTTP API server ended during the measurements (exit code %d, %s)\n", api.exitCode(),
                api.exitStatus() == QProcess::CrashExit ? "crashed" : "exited");
    }
    stop(api);
    if (ended) {
        return 1;
    }

    printf("wrk, 64 connections, %d runs of %d s per row, alternating (ConnectionLimit 64)\n", repetitions, seconds);
    printf("peers: %s\n", qPrintable(ProcessFigures::packageVersions(
                                 {QStringLiteral("wrk"), QStringLiteral("libqt6httpserver6")})));
    printf("load average %s before, %s after (%d cores)\n", qPrintable(loadBefore), qPrintable(loadAfter),
           QThread::idealThreadCount());
    printf("%-44s %12s %8s %10s %10s %10s\n", "request", "median r/s", "range", "429s", "CPU us/r", "thread us/r");
    const auto row = [](const char* name, const Series& series) {
        printf("%-44s %s %10lld %s\n", name, qPrintable(series.text()), static_cast<long long>(series.refused),
               qPrintable(series.cpuText()));
    };
    row("DELETE authentication, unknown uid", controller);
    row("GET unknown path (404 fallback)", fallback);
    row("DELETE authentication, 64 silent sockets", besideSilent);
    printf("ratio controller / fallback: %s (target >= 0.3); 429 answers: %lld (target 0)\n",
           qPrintable(ratioText(ratios(controller, fallback))),
           static_cast<long long>(controller.refused + fallback.refused + besideSilent.refused));
    const auto cpuRatios = [](const QList<double>& numerator, const QList<double>& denominator) {
        return ratioText(ratios(numerator, denominator));
    };
    printf("server thread CPU per request, controller / fallback: %s (target <= 2.5); whole server %s\n",
           qPrintable(cpuRatios(controller.serverThreadCpuPerRequest, fallback.serverThreadCpuPerRequest)),
           qPrintable(cpuRatios(controller.cpuPerRequest, fallback.cpuPerRequest)));
    printf("ratio with / without silent sockets: %s (target >= 0.9)\n\n",
           qPrintable(ratioText(ratios(besideSilent, controller))));
    return 0;
}

int benchmarkFramebuffer(int seconds, QCoreApplication& app)
{
    const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("bench"));
    if (!key) {
        fprintf(stderr, "could not write the key pair\n");
        return 1;
    }

    VncTestServer vncServer(QSize(1920, 1080));
    std::atomic<bool> painting{true};
    std::thread painter([&]() {
        for (int phase = 0; painting; ++phase) {
            vncServer.paintGradient(phase);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });

    const auto serverPort = freePort();
    const auto httpPort = freePort();
    {
        CorlanCore core(&app, CorlanCore::Component::CLI, QStringLiteral("BenchHttpApi"));
        auto& configuration = *core.configuration();
        setBenchServerSettings(configuration, serverPort, freePort(), vncServer.port());
        configuration.setValue(QStringLiteral("HttpServerPort"), httpPort, QStringLiteral("HttpAPI"));
        configuration.store()->flush(&configuration);
    }

    QProcess server;
    server.setProcessEnvironment(environment());
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(binary("corlan-server"), {});

    auto apiEnvironment = environment();
    apiEnvironment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
    QProcess api;
    api.setProcessEnvironment(apiEnvironment);
    api.setStandardOutputFile(QProcess::nullDevice());
    api.start(binary("corlan-cli"), {QStringLiteral("httpapi"), QStringLiteral("runserver")});

    int result = 0;
    if (!waitForPort(serverPort) || !waitForPort(httpPort)) {
        fprintf(stderr, "the servers did not start\n");
        result = 1;
    }

    QNetworkAccessManager network;
    const auto base = QStringLiteral("http://127.0.0.1:%1/api/v1/").arg(httpPort);
    const auto send = [&](QNetworkRequest request, const QByteArray& verb, const QByteArray& body) {
        auto* reply = network.sendCustomRequest(request, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        return std::make_pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll());
    };

    QByteArray connectionUid;
    if (result == 0) {
        const QJsonObject credentials{{QStringLiteral("keyname"), QStringLiteral("bench")},
                                      {QStringLiteral("keydata"), QString::fromUtf8(key->toPEM().toByteArray())}};
        const auto opened = send(QNetworkRequest(QUrl(base + QStringLiteral("authentication/127.0.0.1"))), "POST",
                                 QJsonDocument(QJsonObject{{QStringLiteral("method"), keyFileMethod},
                                                           {QStringLiteral("credentials"), credentials}})
                                     .toJson(QJsonDocument::Compact));
        connectionUid =
            QJsonDocument::fromJson(opened.second).object().value(QStringLiteral("connection-uid")).toString().toUtf8();
        if (connectionUid.isEmpty()) {
            fprintf(stderr, "authentication failed: %d %s\n", opened.first, opened.second.constData());
            result = 1;
        }
    }

    QList<qint64> responseTimes;
    qint64 interval = 200;
    if (result == 0) {
        QNetworkRequest request(QUrl(base + QStringLiteral("framebuffer")));
        request.setRawHeader("Connection-Uid", connectionUid);
        // Until the first full update is there.
        for (int attempt = 0; attempt < 100 && send(request, "GET", {}).first != 200; ++attempt) {
            QThread::msleep(100);
        }
        // The pre-encoding can only hide an encoding that fits into the polling interval with a
        // quarter to spare: on a machine that encodes this screen slower than 5 Hz allows, the
        // client polls as often as that permits, at twice the encoding time.
        QList<qint64> onDemand;
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer timer;
            timer.start();
            send(request, "GET", {});
            onDemand.append(timer.elapsed());
        }
        interval = std::max<qint64>(200, 2 * median(onDemand));
        // A new connection's first requests encode on demand: start the steady polling afresh.
        QThread::msleep(quint64(interval));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < seconds * 1000 / interval; ++i) {
            const auto due = qint64(i) * interval;
            if (clock.elapsed() < due) {
                QThread::msleep(quint64(due - clock.elapsed()));
            }
            QElapsedTimer timer;
            timer.start();
            const auto answer = send(request, "GET", {});
            responseTimes.append(timer.elapsed());
            if (answer.first != 200) {
                fprintf(stderr, "framebuffer request answered %d\n", answer.first);
            }
        }
    }

    painting = false;
    painter.join();
    stop(api);
    stop(server);

    QList<qint64> encodingTimes;
    const auto log = QString::fromUtf8(api.readAllStandardError());
    auto matches = QRegularExpression(QStringLiteral("encoded \"png\" in (\\d+) ms")).globalMatch(log);
    while (matches.hasNext()) {
        encodingTimes.append(matches.next().captured(1).toLongLong());
    }

    if (result == 0) {
        const auto responseMedian = median(responseTimes);
        const auto encodingMedian = median(encodingTimes);
        printf("framebuffer of 1920x1080 (changing every 40 ms), PNG, polled every %lld ms for %d s\n",
               static_cast<long long>(interval), seconds);
        printf("requests %lld, encodings %lld\n", static_cast<long long>(responseTimes.size()),
               static_cast<long long>(encodingTimes.size()));
        printf("median response %lld ms, median encoding %lld ms, ratio %.2f (target <= 0.3)\n",
               static_cast<long long>(responseMedian), static_cast<long long>(encodingMedian),
               encodingMedian > 0 ? double(responseMedian) / double(encodingMedian) : 0.0);
    }
    return result;
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    const auto seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 5;
    const auto repetitions = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 5;
    QTemporaryDir folder;

    auto result = benchmarkRequests(seconds, repetitions, folder.path());
    if (result == 0) {
        result = benchmarkFramebuffer(seconds * repetitions, app);
    }
    return result;
}
