// Chat through the teacher's hub into the teacher's window, both in this process (offscreen), with
// 30 scripted students on loopback, each on a thread of its own:
//   burst      every student sends its burst allowance at once; messages per second until the
//              window shows them all;
//   sustained  every student sends at the allowed rate for 10 s; messages per second shown;
//   flood      the same, while one more student sends 20 000 messages and a 512 Ki-character
//              text as fast as it can; messages per second of the others shown and their latency;
//   full       the window's own cost at its cap: rows handed to every conversation (the hub's
//              signal, without the hub) until each holds as many as it keeps.
// Each row gives the process's resident memory at its end and its peak, and its CPU time.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "LbxChatMasterWindow.h"
#include "LbxChatServer.h"
#include "LbxChatTestSupport.h"
#include "ProcessFigures.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{

const QByteArray Token(128, 'b');
constexpr int Students = 30;
constexpr int SustainedSeconds = 10;

struct Student
{
    std::thread thread;
    std::atomic<bool> admitted{false};
    std::atomic<bool> failed{false};
};

double mib(qint64 kib)
{
    return double(kib) / 1024.0;
}

}

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    auto hub = startTestHub(Token);
    if (!hub) {
        std::fprintf(stderr, "cannot start the hub\n");
        return 1;
    }
    LbxChatMasterWindow window(hub.get());
    window.show();
    const auto port = hub->serverPort();

    // What the window is handed, and when; the texts carry their send time.
    QElapsedTimer clock;
    clock.start();
    int received = 0;
    QList<qint64> latencies;
    QObject::connect(hub.get(), &LbxChatServer::directTextReceived, &window,
                     [&](int, const QString& from, const QString& text) {
                         if (from == QStringLiteral("PC99")) {
                             return;
                         }
                         ++received;
                         const auto sentAt = text.section(QLatin1Char(' '), 0, 0).toLongLong();
                         latencies.append(ProcessFigures::monotonicNanoseconds() / 1000000 - sentAt);
                     });

    // phase: 0 wait, 1 burst, 2 sustained, 3 end
    std::atomic<int> phase{0};
    std::atomic<int> sentInPhase{0};
    std::vector<std::unique_ptr<Student>> students;
    for (int s = 0; s < Students; ++s) {
        students.push_back(std::make_unique<Student>());
        auto* student = students.back().get();
        student->thread = std::thread([&, student, s]() {
            ScriptedStudent script;
            if (!script.connectTo(port) ||
                !script.sendAll(encodeHello(Token, QStringLiteral("PC%1").arg(s + 1, 2, 10, QLatin1Char('0'))))) {
                student->failed = true;
                return;
            }
            if (!script.receiveUntil([](const Frame& f) { return f.type == Permission && f.flag; }, 60000)) {
                student->failed = true;
                return;
            }
            student->admitted = true;
            const auto body = QString(80, QLatin1Char('m'));
            const auto message = [&]() {
                return encodeText(0, QString(),
                                  QString::number(ProcessFigures::monotonicNanoseconds() / 1000000) + QLatin1Char(' ') + body);
            };
            while (phase == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            QByteArray burst;
            for (int i = 0; i < LbxChatServer::BurstMessages; ++i) {
                burst += message();
            }
            script.sendAll(burst);
            sentInPhase += LbxChatServer::BurstMessages;
            while (phase == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Just below the allowed rate, so that nothing is dropped.
            const auto interval = std::chrono::milliseconds(1000 / LbxChatServer::MessagesPerSecond + 10);
            while (phase == 2) {
                script.sendAll(message());
                ++sentInPhase;
                std::this_thread::sleep_for(interval);
            }
        });
    }
    // Waits in an event loop of its own, as the master's runs: deferred deletions happen too.
    const auto waitFor = [&](const std::function<bool()>& condition, int timeoutMs) {
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer timer;
        timer.start();
        QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (condition() || timer.elapsed() >= timeoutMs) {
                loop.quit();
            }
        });
        poll.start(10);
        if (!condition()) {
            loop.exec();
        }
        return condition();
    };
    const auto stopAll = [&]() {
        phase = 3;
        for (auto& student : students) {
            student->thread.join();
        }
    };
    if (!waitFor([&]() { return hub->roster().size() == Students; }, 60000)) {
        std::fprintf(stderr, "the students did not join\n");
        stopAll();
        return 1;
    }
    hub->setAllowedAll(true);
    if (!waitFor([&]() {
            return std::all_of(students.cbegin(), students.cend(), [](const auto& s) { return s->admitted || s->failed; });
        }, 60000)) {
        std::fprintf(stderr, "the students were not admitted\n");
        stopAll();
        return 1;
    }

    std::printf("chat: hub and teacher window in one process (offscreen), %d scripted students on loopback\n", Students);
    std::printf("load average: %s\n", qPrintable(ProcessFigures::loadAverage()));
    std::printf("peer: the students' own offered load; a row's shown/sent is what the window showed of what was sent\n");
    std::printf("%-10s %9s %8s %10s %12s %12s %10s %10s %8s %10s\n", "row", "messages", "seconds", "msg/s", "latency p50",
                "latency max", "RSS MiB", "peak MiB", "CPU s", "shown/sent");
    const auto pid = QCoreApplication::applicationPid();
    const auto report = [&](const char* name, int messages, double seconds, QList<qint64> lat, double cpu, int sent = 0) {
        std::sort(lat.begin(), lat.end());
        std::printf("%-10s %9d %8.2f %10.0f %10lld ms %10lld ms %10.1f %10.1f %8.2f %10s\n", name, messages, seconds,
                    seconds > 0 ? messages / seconds : 0.0, lat.isEmpty() ? -1LL : lat.at(lat.size() / 2),
                    lat.isEmpty() ? -1LL : lat.last(), mib(ownStatusKiB("VmRSS")), mib(ownStatusKiB("VmHWM")), cpu,
                    sent > 0 ? qPrintable(QString::number(double(messages) / sent, 'f', 2)) : "-");
        std::fflush(stdout);
    };

    // burst
    auto cpuStart = ProcessFigures::cpuSeconds(pid);
    received = 0;
    latencies.clear();
    QElapsedTimer timer;
    timer.start();
    phase = 1;
    const int burstTotal = Students * LbxChatServer::BurstMessages;
    waitFor([&]() { return received >= burstTotal; }, 120000);
    report("burst", received, double(timer.elapsed()) / 1000.0, latencies, ProcessFigures::cpuSeconds(pid) - cpuStart,
           burstTotal);

    // sustained
    cpuStart = ProcessFigures::cpuSeconds(pid);
    received = 0;
    latencies.clear();
    timer.restart();
    auto sentBefore = sentInPhase.load();
    phase = 2;
    waitFor([]() { return false; }, SustainedSeconds * 1000);
    report("sustained", received, double(timer.elapsed()) / 1000.0, latencies, ProcessFigures::cpuSeconds(pid) - cpuStart,
           sentInPhase - sentBefore);

    // flood, next to the sustained traffic
    cpuStart = ProcessFigures::cpuSeconds(pid);
    received = 0;
    latencies.clear();
    timer.restart();
    sentBefore = sentInPhase.load();
    std::atomic<bool> floodAdmitted{false};
    std::thread flooder([&]() {
        ScriptedStudent script;
        if (!script.connectTo(port) || !script.sendAll(encodeHello(Token, QStringLiteral("PC99")))) {
            return;
        }
        if (!script.receiveUntil([](const Frame& f) { return f.type == Permission && f.flag; }, 60000)) {
            return;
        }
        floodAdmitted = true;
        script.sendAll(encodeText(0, QString(), QString(512 * 1024, QLatin1Char('B'))));
        QByteArray batch;
        const QString text(200, QLatin1Char('x'));
        for (int i = 0; i < 20000; ++i) {
            batch += encodeText(0, QString(), text);
            if (batch.size() > 64 * 1024) {
                script.sendAll(batch);
                batch.clear();
            }
        }
        script.sendAll(batch);
    });
    waitFor([&]() { return hub->roster().size() == Students + 1; }, 30000);
    hub->setAllowedAll(true);
    waitFor([]() { return false; }, SustainedSeconds * 1000);
    report("flood", received, double(timer.elapsed()) / 1000.0, latencies, ProcessFigures::cpuSeconds(pid) - cpuStart,
           sentInPhase - sentBefore);
    flooder.join();

    stopAll();

    // What the window holds at its cap: every conversation with its full count of rows.
    cpuStart = ProcessFigures::cpuSeconds(pid);
    timer.restart();
    const auto roster = hub->roster();
    const QString text = QStringLiteral("0 ") + QString(80, QLatin1Char('m'));
    int placed = 0;
    for (int i = 0; i < MaxBubblesPerConversation; ++i) {
        for (const auto& peer : roster) {
            window.onDirectTextReceived(peer.id, peer.name, text);
            ++placed;
        }
        // What a turn of the master's event loop does between two arrivals.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int kept = 0;
    for (const auto& peer : roster) {
        kept += window.bubbleCount(QStringLiteral("d:%1").arg(peer.id));
    }
    std::printf("rows kept by the window: %d\n", kept);
    report("full", placed, double(timer.elapsed()) / 1000.0, {}, ProcessFigures::cpuSeconds(pid) - cpuStart);
    return floodAdmitted ? 0 : 1;
}
