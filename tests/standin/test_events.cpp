#include <QThread>
#include <QUuid>
#include <QtTest>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "standin/Events.h"
#include "standin/Mappings.h"
#include "standin/Testing.h"

using namespace standin;
using events::Event;
using events::WaitResult;

class EventsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Keeps this run's semaphores apart from every other run and from the real ones.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        testing::reset();
    }

    void cleanup()
    {
        // sem_unlink removes only the name, and a semaphore still open elsewhere lives until it is
        // closed. Unnamed events never pass through use(), so nothing is unlinked for them.
        for (const auto& name : std::as_const(m_names)) {
            sem_unlink(Event::semaphoreName(name).constData());
        }
        m_names.clear();
    }

    void semaphoreNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("global") << QStringLiteral("Global\\SessionEventCorlan") << QByteArray("global.SessionEventCorlan");
        QTest::newRow("global, other case") << QStringLiteral("global\\X") << QByteArray("global.X");
        QTest::newRow("local") << QStringLiteral("Local\\restart") << QByteArray("session1.restart");
        QTest::newRow("no prefix") << QStringLiteral("restart") << QByteArray("session1.restart");
        QTest::newRow("slashes and blanks") << QStringLiteral("Global\\a/b c\\d") << QByteArray("global.a%2Fb%20c%5Cd");
    }

    void semaphoreNames()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, expected);
        // Every name starts with /corlan., the namespace and a dot, so only the part after that
        // comes from the table.
        const QByteArray prefix = "/corlan." + qgetenv("CORLAN_STANDIN_EVENT_NAMESPACE") + '.';
        QCOMPARE(Event::semaphoreName(name), prefix + expected);
    }

    void longNamesStayValidAndDistinct()
    {
        // Names of 400 characters and more still fit in 251 bytes with a single slash, and two
        // names that differ only in their last character give different semaphore names.
        const auto a = Event::semaphoreName(QStringLiteral("Global\\") + QString(400, QLatin1Char('a')));
        const auto b = Event::semaphoreName(QStringLiteral("Global\\") + QString(400, QLatin1Char('a')) + QLatin1Char('b'));
        QVERIFY(a.size() <= 251);
        QVERIFY(a != b);
        QCOMPARE(a.count('/'), 1);
    }

    void setInAnotherProcessWakesWaiter()
    {
        const auto name = use(QStringLiteral("Global\\CorlanServiceSasEvent"));
        const auto event = Event::create(name);
        QVERIFY(!event.isNull());

        // fork copies the test process. The child opens the event by name, sets it and reports the
        // result through its exit status; _exit skips the parent's atexit and Qt teardown in the
        // child.
        const auto child = fork();
        if (child == 0) {
            const auto opened = Event::open(name);
            _exit(!opened.isNull() && opened.set() ? 0 : 1);
        }
        QVERIFY(child > 0);
        // Waits up to 10 seconds for the child's set.
        QCOMPARE(event.wait(10000), WaitResult::Signaled);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QCOMPARE(WEXITSTATUS(status), 0);
        // The wait took the signal.
        QCOMPARE(event.wait(0), WaitResult::TimedOut);
    }

    void setInAnotherThreadWakesWaiter()
    {
        const auto event = Event::create(use(QStringLiteral("Global\\SessionEventCorlan")));
        // The name is captured by value, so the thread opens its own handle to the same semaphore.
        auto* setter = QThread::create([name = event.name()] { Event::open(name).set(); });
        setter->start();
        // With a timeout of -1 the wait returns only once the thread has set the event.
        QCOMPARE(event.wait(-1), WaitResult::Signaled);
        setter->wait();
        delete setter;
    }

    void waitTimesOutWhenUnset()
    {
        const auto event = Event::create(use(QStringLiteral("Global\\unset")));
        // A timed-out wait also sets lastError to ErrorTimeout.
        QCOMPARE(event.wait(20), WaitResult::TimedOut);
        QCOMPARE(lastError(), ErrorTimeout);
    }

    void autoResetCollapsesRepeatedSets()
    {
        const auto event = Event::create(use(QStringLiteral("repeated")));
        // Three sets on an auto-reset event leave one signal, not three: the first wait takes it
        // and the second times out.
        QVERIFY(event.set());
        QVERIFY(event.set());
        QVERIFY(event.set());
        QCOMPARE(event.wait(0), WaitResult::Signaled);
        QCOMPARE(event.wait(0), WaitResult::TimedOut);
    }

    void manualResetStaysSet()
    {
        // A manual-reset event created signaled keeps its signal through any number of waits until
        // reset() clears it.
        const auto event = Event::create(use(QStringLiteral("manual")), events::Reset::Manual, true);
        QCOMPARE(event.wait(0), WaitResult::Signaled);
        QCOMPARE(event.wait(0), WaitResult::Signaled);
        QVERIFY(event.reset());
        QCOMPARE(event.wait(0), WaitResult::TimedOut);
    }

    void createOpensExistingEvent()
    {
        const auto name = use(QStringLiteral("Global\\shared"));
        const auto first = Event::create(name);
        first.set();
        // A second create opens the same event; its initial state does not apply.
        const auto second = Event::create(name, events::Reset::Auto, false);
        QCOMPARE(second.wait(0), WaitResult::Signaled);
    }

    void openMissingEventFails()
    {
        // Opening a name that was never created fails with ErrorFileNotFound, and an empty name
        // also gives a null event.
        QVERIFY(Event::open(use(QStringLiteral("Global\\nobody"))).isNull());
        QCOMPARE(lastError(), ErrorFileNotFound);
        QVERIFY(Event::open(QString()).isNull());
    }

    void unnamedEvents()
    {
        // An empty name makes an unnamed event that exists only in its handles; the third argument
        // sets its initial state.
        const auto a = Event::create({});
        const auto b = Event::create({}, events::Reset::Auto, true);
        QCOMPARE(a.wait(0), WaitResult::TimedOut);
        QCOMPARE(b.wait(0), WaitResult::Signaled);
    }

    void waitAny()
    {
        const auto stop = Event::create({});
        const auto change = Event::create(use(QStringLiteral("Global\\change")));
        // waitAny returns the index of the signaled event, or -1 on timeout. Nothing is set here,
        // so it returns -1 after 10 ms; after change.set() it returns 1, and because that wait
        // took the auto-reset signal the next one returns -1.
        QCOMPARE(Event::waitAny({stop, change}, 10), -1);
        change.set();
        QCOMPARE(Event::waitAny({stop, change}, 1000), 1);
        QCOMPARE(Event::waitAny({stop, change}, 0), -1);

        // stop is captured by value, and the copy refers to the same event, so its set after 20 ms
        // wakes the unbounded wait with index 0.
        auto* setter = QThread::create([stop] { QThread::msleep(20); stop.set(); });
        setter->start();
        QCOMPARE(Event::waitAny({stop, change}, -1), 0);
        setter->wait();
        delete setter;

        // A null event in the list, or an empty list, gives -2 at once.
        QCOMPARE(Event::waitAny({stop, Event()}, 0), -2);
        QCOMPARE(Event::waitAny({}, 0), -2);
    }

    void namedMappingsLiveWithTheirHandles()
    {
        using mappings::Mapping;
        // A fresh UUID keeps each run's mapping name unused.
        const QString name = QStringLiteral("Global\\mapping-") + QUuid::createUuid().toString(QUuid::Id128);
        // What a process that ended without closing its mapping (a crash, a kill) leaves behind:
        // the name, and no handle.
        const auto leaveBehind = [&name](off_t size) {
            // Uses the same naming as the semaphores, creating the shm object directly at the
            // given size and closing the descriptor so no handle is left.
            const auto shmName = Event::semaphoreName(name);
            const int fd = shm_open(shmName.constData(), O_RDWR | O_CREAT, 0600);
            const bool made = fd >= 0 && ftruncate(fd, size) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            return made;
        };

        QVERIFY(leaveBehind(100));
        // A leftover shm object with no live handle does not count as an existing mapping, so open
        // fails.
        QVERIFY(Mapping::open(name).isNull());
        QVERIFY(leaveBehind(100));
        // create over a leftover name gets the requested 4096 bytes, not the 100 left behind.
        auto fresh = Mapping::create(name, 4096);
        QCOMPARE(fresh.size(), size_t(4096));

        // While a handle lives the mapping is shared with its own size, as made.
        fresh.data()[7] = 42;
        // A second create while fresh is alive asks for 100000 but gets the live 4096-byte mapping
        // and its data.
        const auto again = Mapping::create(name, 100000);
        QCOMPARE(again.size(), size_t(4096));
        QCOMPARE(int(again.data()[7]), 42);
        const auto opened = Mapping::open(name);
        QCOMPARE(opened.size(), size_t(4096));
        fresh.close();
    }

    // A mapping made and opened in one process (an engine library and the code that reads its
    // frame) is mapped once: every handle shares the view, which stays while any handle does.
    void oneViewOfAMappingPerProcess()
    {
        using mappings::Mapping;
        const QString name = QStringLiteral("Global\\mapping-") + QUuid::createUuid().toString(QUuid::Id128);
        // The shm object appears in /proc/self/maps under /dev/shm plus the semaphore-style name.
        // views counts the lines containing that path and returns -1 if maps cannot be read.
        const QByteArray path = "/dev/shm" + Event::semaphoreName(name);
        const auto views = [&path] {
            QFile maps(QStringLiteral("/proc/self/maps"));
            if (!maps.open(QIODevice::ReadOnly)) {
                return -1;
            }
            int count = 0;
            for (const auto& line : maps.readAll().split('\n')) {
                // A view whose name is gone is listed as "(deleted)".
                count += line.contains(path) ? 1 : 0;
            }
            return count;
        };

        // Three pages, so the byte at offset 4096 lies in the second page.
        auto made = Mapping::create(name, 3 * 4096);
        QVERIFY(!made.isNull());
        QCOMPARE(views(), 1);
        auto opened = Mapping::open(name);
        auto createdAgain = Mapping::create(name, 3 * 4096);
        QVERIFY(!opened.isNull() && !createdAgain.isNull());
        // open and a repeated create return the same address as made, and the process still has
        // one view.
        QCOMPARE(opened.data(), made.data());
        QCOMPARE(createdAgain.data(), made.data());
        QCOMPARE(opened.size(), made.size());
        QCOMPARE(views(), 1);

        // The maker's close takes the name, not the memory the others still use.
        made.data()[4096] = 7;
        // After both closes, opened still reads 7 at offset 4096 and its view stays, but the name
        // is gone, so open fails.
        made.close();
        createdAgain.close();
        QCOMPARE(int(opened.data()[4096]), 7);
        QCOMPARE(views(), 1);
        QVERIFY(Mapping::open(name).isNull());

        // A mapping made anew under the name is another object, with a view of its own.
        auto second = Mapping::create(name, 3 * 4096);
        QVERIFY(!second.isNull());
        // The new object has a different address, zeroed memory and a second view next to the one
        // opened still holds.
        QVERIFY(second.data() != opened.data());
        QCOMPARE(int(second.data()[4096]), 0);
        QCOMPARE(views(), 2);
        // Each view goes away when its last handle closes, so the count falls from 2 to 1 to 0.
        opened.close();
        QCOMPARE(views(), 1);
        second.close();
        QCOMPARE(views(), 0);
    }

    void setIsRecorded()
    {
        // After clearCalls there is one entry for the create-and-set pair, and it carries the name
        // as given rather than the semaphore name.
        testing::clearCalls();
        const auto name = use(QStringLiteral("Global\\recorded"));
        Event::create(name).set();
        const auto calls = testing::calls(testing::Facility::Events);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].arguments, QStringList{name});
    }

private:
    // Records the name for cleanup and returns it unchanged, so a test can wrap any name inline.
    QString use(const QString& name)
    {
        m_names.append(name);
        return name;
    }

    QStringList m_names;
};

CORLAN_TEST_GUILESS_MAIN(EventsTest)
#include "test_events.moc"
