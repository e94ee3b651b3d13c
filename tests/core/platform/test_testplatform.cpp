/*
 * Loads the test-platform plug-in from the test plug-in directory and drives each platform
 * function set through the PlatformPluginInterface that production code would use. The same
 * object, cast to TestPlatform, scripts answers and reads back the recorded calls. init resets
 * that script before every test slot, so answers and records never carry over between slots. The
 * tests fix how answers are chosen: queued answers first, then answers keyed to an argument, then
 * a general answer, then the built-in default. Values are converted to the result type, and
 * answers that cannot convert fall back to the default with a warning.
 */
#include <thread>
#include <vector>

#include <QDir>
#include <QPluginLoader>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformServiceFunctions.h"
#include "PluginInterface.h"
#include "StandardInputReader.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

using PingResult = PlatformNetworkFunctions::PingResult;
using UserProperty = PlatformUserFunctions::UserProperty;

class TestPlatformTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The directory comes from a compile-time definition, so the test only finds the plug-in
        // built alongside it.
        m_loader.setFileName(QDir(QStringLiteral(CORLAN_TEST_PLUGIN_DIRECTORY)).filePath(QStringLiteral("test-platform.so")));
        // On failure, errorString carries the loader's reason into the test log.
        QVERIFY2(m_loader.load(), qPrintable(m_loader.errorString()));
        m_object = m_loader.instance();
        QVERIFY(m_object);
        // One plug-in object is cast two ways: as the platform interface for calls made the
        // production way, and as TestPlatform for scripting and inspection.
        m_platform = qobject_cast<PlatformPluginInterface*>(m_object);
        m_script = qobject_cast<TestPlatform*>(m_object);
        QVERIFY(m_platform);
        QVERIFY(m_script);
    }

    void init()
    {
        // Without this reset, answers and recorded calls from an earlier slot would change results
        // and call indices here.
        m_script->reset();
    }

    void foundLikeAPlatformPlugin()
    {
        // Exactly one file matches the platform plug-in pattern, so a search by that pattern would
        // find only this plug-in.
        QCOMPARE(QDir(QStringLiteral(CORLAN_TEST_PLUGIN_DIRECTORY))
                     .entryList({QStringLiteral("*-platform.so")}, QDir::Files),
                 QStringList{QStringLiteral("test-platform.so")});
        QCOMPARE(m_loader.metaData().value(QStringLiteral("IID")).toString(), QStringLiteral("Corlan.Plugins.TestPlatform"));
        QCOMPARE(m_loader.metaData().value(QStringLiteral("className")).toString(), QStringLiteral("TestPlatformPlugin"));

        // qt_metacast with the interface identifier strings proves both interfaces are declared to
        // Qt's meta-object system, not merely inherited in C++.
        QVERIFY(m_object->qt_metacast("Corlan.Plugins.PluginInterface"));
        QVERIFY(m_object->qt_metacast("Corlan.Plugins.PlatformPluginInterface"));
        auto* plugin = qobject_cast<PluginInterface*>(m_object);
        QVERIFY(plugin);
        QCOMPARE(plugin->name(), QStringLiteral("TestPlatform"));
        QVERIFY(!plugin->uid().isNull());
        QVERIFY(plugin->flags().testFlag(Plugin::ProvidesDefaultImplementation));

        // The helper hands out the very object a loader of the file gives.
        QCOMPARE(TestPlatform::pluginObject(), m_object);
        QCOMPARE(TestPlatform::instance(), m_script);
    }

    void functionSetsLiveWithThePlugin()
    {
        // The same address on two calls shows the function sets are stored objects rather than
        // temporaries built per call.
        QCOMPARE(&m_platform->userFunctions(), &m_platform->userFunctions());
        QCOMPARE(&m_platform->coreFunctions(), &m_platform->coreFunctions());
    }

    void defaults()
    {
        auto& core = m_platform->coreFunctions();
        auto& session = m_platform->sessionFunctions();
        auto& user = m_platform->userFunctions();

        // These are the built-in answers in effect right after the reset, when nothing has been
        // scripted.
        QCOMPARE(session.currentSessionId(), 1);
        QCOMPARE(session.currentSessionType(), QStringLiteral("console"));
        QVERIFY(session.currentSessionHasUser());
        QVERIFY(!session.querySettingsValueInCurrentSession(QStringLiteral("Anything")).isValid());
        QCOMPARE(user.currentUser(UserProperty::LoginName), QStringLiteral("testuser"));
        QCOMPARE(user.currentUser(UserProperty::FullName), QStringLiteral("Test User"));
        QCOMPARE(user.currentUser(UserProperty::None), QString());
        QVERIFY(user.groupsOfUser(QStringLiteral("testuser"), false).isEmpty());
        QVERIFY(!core.isRunningAsAdmin());
        QVERIFY(core.applyConfiguration());
        QVERIFY(!core.reservedQuery());
        // Asking for the invalid process id must give an empty name, not a lookup.
        QCOMPARE(core.processName(PlatformCoreFunctions::InvalidProcessId), QString());
        QCOMPARE(m_platform->filesystemFunctions().processesUsingFile(QStringLiteral("/etc/hosts")), -1);
        QCOMPARE(m_platform->networkFunctions().ping(QStringLiteral("10.0.0.1")), PingResult::Undetermined);
        QCOMPARE(m_platform->serviceFunctions().serviceName(), QStringLiteral("CorlanService"));
        QVERIFY(!m_platform->serviceFunctions().isRunning(QStringLiteral("CorlanService")));
        QVERIFY(m_platform->filesystemFunctions().personalAppDataPath().startsWith(QDir::homePath()));
    }

    void recordsCalls()
    {
        auto& core = m_platform->coreFunctions();
        // The call passes five arguments. The sixth recorded entry (see below) is the empty
        // default of a parameter left out here.
        QVERIFY(core.runProgramAsUser(QStringLiteral("/usr/bin/corlan-worker"), {QStringLiteral("-x")},
                                      QStringLiteral("alice"), QStringLiteral("default"), "token"));
        m_platform->networkFunctions().configureFirewallException(QStringLiteral("/usr/bin/corlan-server"),
                                                                  QStringLiteral("Corlan Server"), true);
        m_platform->serviceFunctions().setStartMode(QStringLiteral("CorlanService"), PlatformServiceFunctions::StartModeAuto);
        core.writeToNativeLoggingSystem(QStringLiteral("failure"), Logger::LogLevel::Error);
        m_platform->inputDeviceFunctions().disableInputDevices();
        m_platform->userFunctions().logoff();

        // Calls are recorded by name in the order they were made, across different function sets.
        QCOMPARE(m_script->operations(),
                 QStringList({QStringLiteral("runProgramAsUser"), QStringLiteral("configureFirewallException"),
                              QStringLiteral("setStartMode"), QStringLiteral("writeToNativeLoggingSystem"),
                              QStringLiteral("disableInputDevices"), QStringLiteral("logoff")}));
        const auto calls = m_script->calls();
        // The C string "token" is recorded as a QByteArray, and the omitted trailing parameter
        // shows up as an empty QStringList.
        QCOMPARE(calls[0].arguments,
                 QVariantList({QStringLiteral("/usr/bin/corlan-worker"), QStringList{QStringLiteral("-x")},
                               QStringLiteral("alice"), QStringLiteral("default"), QByteArray("token"), QStringList()}));
        // TestPlatformCall compares name and arguments together, so one comparison checks the
        // whole record.
        QCOMPARE(calls[1], (TestPlatformCall{QStringLiteral("configureFirewallException"),
                                             {QStringLiteral("/usr/bin/corlan-server"), QStringLiteral("Corlan Server"), true}}));
        // The start mode is recorded as its number: StartModeAuto is 2.
        QCOMPARE(calls[2].arguments, QVariantList({QStringLiteral("CorlanService"), 2}));
        // Index 1 holds the log level, kept as a Logger::LogLevel variant rather than a plain
        // number.
        QCOMPARE(calls[3].arguments[1].value<Logger::LogLevel>(), Logger::LogLevel::Error);
        QVERIFY(calls[4].arguments.isEmpty());

        m_script->clearCalls();
        QVERIFY(m_script->calls().isEmpty());
    }

    void answersInOrderOfPrecedence()
    {
        auto& network = m_platform->networkFunctions();
        const auto host = QStringLiteral("pc1");
        const auto otherHost = QStringLiteral("pc2");

        // Three sources are set for the same name: a general answer, an answer for one host and a
        // queue of two.
        m_script->setAnswer(QStringLiteral("ping"), QVariant::fromValue(PingResult::NoReply));
        m_script->setPingResult(host, PingResult::Reachable);
        m_script->queueAnswers(QStringLiteral("ping"), {QVariant::fromValue(PingResult::HostUnknown),
                                                        QVariant::fromValue(PingResult::Undetermined)});

        // The trace runs as follows. Calls one and two take the queue in order, whatever the host.
        // Call three finds the host-specific Reachable. Call four, for a host with no own answer,
        // falls through to the general NoReply.
        QCOMPARE(network.ping(host), PingResult::HostUnknown);
        QCOMPARE(network.ping(otherHost), PingResult::Undetermined);
        QCOMPARE(network.ping(host), PingResult::Reachable);
        QCOMPARE(network.ping(otherHost), PingResult::NoReply);

        // A later answer for the same key replaces the earlier one.
        m_script->setPingResult(host, PingResult::NoReply);
        QCOMPARE(network.ping(host), PingResult::NoReply);
        // Five calls: four in the trace above and one after replacing the host answer.
        QCOMPARE(m_script->callsOf(QStringLiteral("ping")).size(), 5);

        m_script->reset();
        // After reset no source is left, so the built-in default Undetermined comes back.
        QCOMPARE(network.ping(host), PingResult::Undetermined);
    }

    void answersConvertFromPlainValues()
    {
        // An int answer is turned into the enum result, and the string "42" is turned into the
        // numeric uptime.
        m_script->setAnswer(QStringLiteral("ping"), int(PingResult::Reachable));
        QCOMPARE(m_platform->networkFunctions().ping(QStringLiteral("pc1")), PingResult::Reachable);
        m_script->setAnswer(QStringLiteral("currentSessionUptime"), QStringLiteral("42"));
        QCOMPARE(m_platform->sessionFunctions().currentSessionUptime(), 42);

        // The answer is a C string pointer that cannot become a QStringList. The function must
        // then warn and return the default empty list.
        m_script->setAnswer(QStringLiteral("groupsOfUser"), QVariant::fromValue(QObject::staticMetaObject.className()));
        // ignoreMessage must come before the call. Registered afterwards, the warning would go to
        // the log unmatched, and an expected message that never appears fails the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("does not fit the result of")));
        QVERIFY(m_platform->userFunctions().groupsOfUser(QStringLiteral("alice"), false).isEmpty());
    }

    void queuedAnswersForPolling()
    {
        auto& service = m_platform->serviceFunctions();
        // Two queued false answers come before the general true one. polls starts at 1 and rises
        // to 2 and then 3 on the two false results, and the third call returns true.
        m_script->queueAnswers(QStringLiteral("isRunning"), {false, false});
        m_script->setAnswer(QStringLiteral("isRunning"), true);

        int polls = 1;
        while (!service.isRunning(QStringLiteral("CorlanService"))) {
            ++polls;
        }
        QCOMPARE(polls, 3);
    }

    void usersAndSessions()
    {
        m_script->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice Liddell"));
        m_script->setGroupsOfUser(QStringLiteral("alice"), {QStringLiteral("teachers"), QStringLiteral("staff")});
        m_script->setRunningAsAdmin(true);
        m_script->setSession({5, 300, QStringLiteral("10.0.0.9"), QStringLiteral("tc9"), QStringLiteral("host9"), {}});
        m_script->setAnswer(QStringLiteral("currentSessionEnvironmentVariables"),
                            QVariant::fromValue(PlatformSessionFunctions::EnvironmentVariables{{QStringLiteral("SEAT"), QStringLiteral("4")}}));

        auto& user = m_platform->userFunctions();
        auto& session = m_platform->sessionFunctions();
        QCOMPARE(user.currentUser(UserProperty::LoginName), QStringLiteral("alice"));
        QCOMPARE(user.currentUser(UserProperty::FullName), QStringLiteral("Alice Liddell"));
        QCOMPARE(user.groupsOfUser(QStringLiteral("alice"), true), QStringList({QStringLiteral("teachers"), QStringLiteral("staff")}));
        // Groups are keyed by user name, so an unscripted user gets an empty list.
        QVERIFY(user.groupsOfUser(QStringLiteral("bob"), true).isEmpty());
        QVERIFY(m_platform->coreFunctions().isRunningAsAdmin());

        const PlatformSessionFunctions::SessionInfo expected{5, 300, QStringLiteral("10.0.0.9"), QStringLiteral("tc9"),
                                                             QStringLiteral("host9"), {}};
        // The record is built from the single-field queries, with meta data left empty on both
        // sides, so == compares exactly what the script set.
        const PlatformSessionFunctions::SessionInfo actual{session.currentSessionId(), session.currentSessionUptime(),
                                                           session.currentSessionClientAddress(),
                                                           session.currentSessionClientName(),
                                                           session.currentSessionHostName(), {}};
        QVERIFY(actual == expected);
        QCOMPARE(session.currentSessionEnvironmentVariables().value(QStringLiteral("SEAT")), QStringLiteral("4"));

        // The first currentUser call in this slot is the LoginName query, and its argument is
        // recorded as the enum.
        QCOMPARE(m_script->callsOf(QStringLiteral("currentUser")).first().arguments.first().value<UserProperty>(),
                 UserProperty::LoginName);
    }

    void authenticateAgainstAccounts_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("right password") << QStringLiteral("alice") << QByteArray("wonderland") << true;
        QTest::newRow("wrong password") << QStringLiteral("alice") << QByteArray("wonderlan") << false;
        // An empty password must not match an account that has one.
        QTest::newRow("empty password") << QStringLiteral("alice") << QByteArray() << false;
        QTest::newRow("unknown user") << QStringLiteral("mallory") << QByteArray("wonderland") << false;
        // An account stored with an empty password accepts an empty password.
        QTest::newRow("account without password") << QStringLiteral("guest") << QByteArray() << true;
    }

    void authenticateAgainstAccounts()
    {
        QFETCH(QString, username);
        QFETCH(QByteArray, password);
        QFETCH(bool, accepted);

        // The accounts are added again for each row, because init clears them before every data
        // row.
        m_script->addAccount(QStringLiteral("alice"), "wonderland");
        m_script->addAccount(QStringLiteral("guest"), {});
        QCOMPARE(m_platform->userFunctions().authenticate(username, password), accepted);
        // The recorded password is the QByteArray as passed, including the empty one.
        QCOMPARE(m_script->callsOf(QStringLiteral("authenticate")).first().arguments, QVariantList({username, password}));
    }

    void scriptedAuthenticationOverridesAccounts()
    {
        m_script->addAccount(QStringLiteral("alice"), "wonderland");
        // An answer keyed to the user name wins over the stored account, even with the right
        // password.
        m_script->setAnswerFor(QStringLiteral("authenticate"), QStringLiteral("alice"), false);
        QVERIFY(!m_platform->userFunctions().authenticate(QStringLiteral("alice"), "wonderland"));
    }

    void logonRecordsCredentials()
    {
        QVERIFY(m_platform->userFunctions().prepareLogon(QStringLiteral("alice"), "wonderland"));
        // After reset this is the only call, so it is first, and it records the password bytes.
        QCOMPARE(m_script->calls().first(),
                 (TestPlatformCall{QStringLiteral("prepareLogon"), {QStringLiteral("alice"), QByteArray("wonderland")}}));
    }

    void standardInputReader()
    {
        QObject owner;
        // The owner is passed on as the reader's parent and also recorded as a QObject* argument.
        auto* reader = m_platform->coreFunctions().createStandardInputReader(&owner);
        QCOMPARE(reader->parent(), &owner);
        QCOMPARE(m_script->calls().first().arguments.first().value<QObject*>(), &owner);

        QSignalSpy lines(reader, &StandardInputReader::lineRead);
        m_script->feedStandardInput(QStringLiteral("token-line"));
        // The count is checked with no event-loop wait, so the test requires lineRead to be
        // emitted during the feed call itself.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().first().toString(), QStringLiteral("token-line"));

        delete reader;
        // Nothing is asserted here. The test requires only that feeding input after the reader is
        // deleted returns normally.
        m_script->feedStandardInput(QStringLiteral("nobody listens"));
    }

    void keyboardShortcutTrapper()
    {
        QObject owner;
        auto* trapper = m_platform->inputDeviceFunctions().createKeyboardShortcutTrapper(&owner);
        QSignalSpy trapped(trapper, &KeyboardShortcutTrapper::shortcutTrapped);

        // A new trapper starts disabled, so this shortcut must not be reported.
        m_script->trapShortcut(KeyboardShortcutTrapper::Shortcut::AltTab);
        QCOMPARE(trapped.size(), 0);

        trapper->setEnabled(true);
        m_script->trapShortcut(KeyboardShortcutTrapper::Shortcut::AltF4);
        QCOMPARE(trapped.size(), 1);
        QCOMPARE(trapped.first().first().value<KeyboardShortcutTrapper::Shortcut>(), KeyboardShortcutTrapper::Shortcut::AltF4);

        trapper->setEnabled(false);
        m_script->trapShortcut(KeyboardShortcutTrapper::Shortcut::CtrlEsc);
        QCOMPARE(trapped.size(), 1);
        // Both setEnabled calls are recorded, so the count is 2.
        QCOMPARE(m_script->callsOf(QStringLiteral("setEnabled")).size(), 2);
    }

    void openFileSafely()
    {
        auto& filesystem = m_platform->filesystemFunctions();
        QTemporaryDir folder;
        const auto target = folder.filePath(QStringLiteral("file.log"));
        const auto link = folder.filePath(QStringLiteral("link.log"));
        // The link points at a file that does not exist yet, so any file that appears later was
        // created through the link.
        QVERIFY(QFile::link(target, link));

        QVERIFY(!filesystem.openFileSafely(nullptr, QIODevice::WriteOnly, QFileDevice::ReadOwner));

        QFile linked(link);
        // Opening through the link must be refused without opening the QFile and without creating
        // the target behind it.
        QVERIFY(!filesystem.openFileSafely(&linked, QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(!linked.isOpen());
        QVERIFY(!QFile::exists(target));

        QFile file(target);
        QVERIFY(filesystem.openFileSafely(&file, QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(file.isOpen());
        // Only owner bits were requested, so the new file must have no group or other read
        // permission.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        file.close();

        // A scripted false overrides the real open, and the file must stay closed.
        m_script->setAnswer(QStringLiteral("openFileSafely"), false);
        QVERIFY(!filesystem.openFileSafely(&file, QIODevice::ReadOnly, {}));
        QVERIFY(!file.isOpen());

        // Index 0 is the null-file call and index 1 the call on the link. The path is recorded as
        // a string and the open mode and permissions as ints.
        QCOMPARE(m_script->callsOf(QStringLiteral("openFileSafely")).at(1).arguments,
                 QVariantList({link, int(QIODevice::WriteOnly), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner)}));
    }

    void runAsServiceRunsBody()
    {
        auto& service = m_platform->serviceFunctions();
        int runs = 0;
        // With the default answer the body runs once. Once false is scripted, the body must not
        // run at all.
        QVERIFY(service.runAsService(QStringLiteral("CorlanService"), [&runs] { ++runs; }));
        QCOMPARE(runs, 1);

        m_script->setAnswer(QStringLiteral("runAsService"), false);
        QVERIFY(!service.runAsService(QStringLiteral("CorlanService"), [&runs] { ++runs; }));
        QCOMPARE(runs, 1);
    }

    void widgetsAndScreens()
    {
        QWidget widget;
        m_platform->coreFunctions().raiseWindow(&widget, true);
        // The widget is recorded as a QObject* alongside the raise flag.
        QCOMPARE(m_script->calls().first().arguments,
                 QVariantList({QVariant::fromValue<QObject*>(&widget), true}));

        auto* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // The answer is keyed to the screen's name, so it only applies to queries for this screen.
        m_script->setAnswerFor(QStringLiteral("queryDisplayDeviceName"), screen->name(), QStringLiteral("Projector"));
        QCOMPARE(m_platform->coreFunctions().queryDisplayDeviceName(*screen), QStringLiteral("Projector"));
    }

    void callsFromManyThreads()
    {
        // 4 threads times 250 calls give 1000 pings. Both counts below only match if no answer or
        // record is lost across threads.
        constexpr int threadCount = 4;
        constexpr int callsPerThread = 250;
        m_script->setAnswer(QStringLiteral("ping"), QVariant::fromValue(PingResult::Reachable));

        std::vector<std::thread> threads;
        // An atomic counter is needed because all threads increment it at the same time.
        std::atomic<int> reachable{0};
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([this, &reachable] {
                for (int i = 0; i < callsPerThread; ++i) {
                    if (m_platform->networkFunctions().ping(QStringLiteral("pc")) == PingResult::Reachable) {
                        ++reachable;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        QCOMPARE(reachable.load(), threadCount * callsPerThread);
        QCOMPARE(m_script->calls().size(), threadCount * callsPerThread);
    }

private:
    // The three pointers below all refer to the one instance this loader returns in initTestCase.
    QPluginLoader m_loader;
    QObject* m_object{nullptr};
    PlatformPluginInterface* m_platform{nullptr};
    TestPlatform* m_script{nullptr};
};

// This test creates a QWidget and asks for the primary screen, and both need a GUI application
// object to exist.
CORLAN_TEST_MAIN(TestPlatformTest)
#include "test_testplatform.moc"
