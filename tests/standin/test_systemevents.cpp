#include <QProcess>
#include <QtTest>

#include <systemd/sd-bus.h>

#include "TestEnvironment.h"
#include "standin/Messages.h"

using namespace standin;

namespace
{

// A connection to the test's bus, with a well-known name when one is given.
sd_bus* connectTo(const QByteArray& address, const char* name)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    if (sd_bus_set_address(bus, address.constData()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        (name != nullptr && sd_bus_request_name(bus, name, 0) < 0)) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

bool announceSleep(sd_bus* bus, bool start)
{
    const int sent = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                        "b", int(start));
    return sent >= 0 && sd_bus_flush(bus) >= 0;
}

// The power broadcasts that reach the calling thread's queue within the time.
QList<quintptr> powerBroadcasts(int timeoutMs)
{
    QList<quintptr> seen;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const auto message = messages::getMessage(int(timeoutMs - timer.elapsed()));
        if (message && message->message == messages::WmPowerBroadcast) {
            seen.append(message->wParam);
        }
    }
    return seen;
}

}

// The system's notices as window messages: logind's sleep and wake-up reach the queues that watch
// the display as power broadcasts. The system bus is a private one of the test.
class SystemEventsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("DISPLAY");
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
            QSKIP("dbus-daemon is not installed");
        }
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"),
                                                    QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
        QVERIFY(m_bus.waitForStarted());
        QVERIFY(m_bus.waitForReadyRead(10000));
        m_address = m_bus.readLine().trimmed();
        QVERIFY(!m_address.isEmpty());
        // Where the stand-in finds the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address);
    }

    void cleanupTestCase()
    {
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate();
            m_bus.waitForFinished(5000);
        }
    }

    void sleepAndWakeUp()
    {
        messages::createQueue();
        messages::watchDisplay(true);
        sd_bus* stranger = connectTo(m_address, nullptr);
        sd_bus* logind = connectTo(m_address, "org.freedesktop.login1");
        QVERIFY(stranger);
        QVERIFY(logind);

        // Only logind speaks for the system's sleep.
        QVERIFY(announceSleep(stranger, true));
        QCOMPARE(powerBroadcasts(500), QList<quintptr>());
        QVERIFY(announceSleep(logind, true));
        QVERIFY(announceSleep(logind, false));
        QCOMPARE(powerBroadcasts(2000), (QList<quintptr>{messages::PbtApmSuspend, messages::PbtApmResumeAutomatic}));

        // A queue that stopped watching hears nothing more.
        messages::watchDisplay(false);
        QVERIFY(announceSleep(logind, true));
        QCOMPARE(powerBroadcasts(500), QList<quintptr>());
        messages::destroyQueue();
        sd_bus_flush_close_unref(stranger);
        sd_bus_flush_close_unref(logind);
    }

private:
    QProcess m_bus;
    QByteArray m_address;
};

CORLAN_TEST_GUILESS_MAIN(SystemEventsTest)
#include "test_systemevents.moc"
