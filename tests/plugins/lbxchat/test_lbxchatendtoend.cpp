#include <QApplication>
#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QTabWidget>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FeatureServerProcess.h"
#include "FeatureTestMaster.h"
#include "LbxChatFeaturePlugin.h"
#include "LbxChatHistory.h"
#include "LbxChatMasterWindow.h"
#include "LbxChatServer.h"
#include "MessageContext.h"
#include "TestEnvironment.h"
#include "TestServer.h"
#include "XvfbServer.h"

namespace
{

// A session worker on a loaded machine may take well over a minute to start and connect.
constexpr int Timeout = 180000;

// Waits for the condition up to the bound and fails right there when it does not come. (QTRY goes
// on for twice its bound after a miss to tell whether the condition came late: with bounds this
// long that outlasts the test's time limit, and the test is killed without saying where.)
#define WAIT_FOR(condition) QVERIFY2(QTest::qWaitFor([&]() { return bool(condition); }, Timeout), #condition)

XvfbServer* s_xvfb = nullptr;

// The entries of a history file a student's worker wrote below its home folder: the file has
// the same place below the history folder as in this process.
QList<QJsonObject> studentHistory(const QString& home, const QString& owner, const QString& key)
{
    const auto relative = QDir(LbxChatHistory::directory()).relativeFilePath(LbxChatHistory::filePath(owner, key));
    QList<QJsonObject> entries;
    QDirIterator it(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto path = it.next();
        if (!path.endsWith(QLatin1Char('/') + relative)) {
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const auto& line : file.readAll().split('\n')) {
            const auto document = QJsonDocument::fromJson(line);
            if (document.isObject()) {
                entries.append(document.object());
            }
        }
    }
    return entries;
}

bool hasEntry(const QList<QJsonObject>& entries, const QString& field, const QJsonValue& value)
{
    return std::any_of(entries.cbegin(), entries.cend(),
                       [&](const QJsonObject& entry) { return entry.value(field) == value; });
}

}

// The chat end to end: the teacher's plug-in, hub and window in this process, a real
// corlan-server whose session worker runs the student's client and connects back to the hub.
class LbxChatEndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
        QVERIFY(m_home.isValid());

        // The worker runs with the server's environment: its home, and the display when there is one.
        const auto home = qgetenv("HOME");
        const auto data = qgetenv("XDG_DATA_HOME");
        const auto platform = qgetenv("QT_QPA_PLATFORM");
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
        if (s_xvfb->isRunning()) {
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
        const bool started = m_server->start(FeatureServerProcess::ownUserName());
        qputenv("HOME", home);
        qputenv("XDG_DATA_HOME", data);
        qputenv("QT_QPA_PLATFORM", platform);
        QVERIFY(started);

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("LbxChatEndToEndTest"));
        QVERIFY(m_core->initAuthentication());
        m_master = std::make_unique<FeatureTestMaster>();
        m_hubPort = FeatureServerProcess::freePort();
        m_core->configuration()->setValue(QStringLiteral("ChatServerPort"), int(m_hubPort), QStringLiteral("LbxChat"));

        m_computer = ComputerControlInterface::Pointer(
            new ComputerControlInterface(Computer({}, QStringLiteral("pc-e2e"), QStringLiteral("127.0.0.1")),
                                         m_server->serverPort()));
        m_computer->start({}, ComputerControlInterface::UpdateMode::MessagesOnly);
        WAIT_FOR(m_computer->state() == ComputerControlInterface::State::Connected);
    }

    void cleanupTestCase()
    {
        m_plugin.reset();
        m_master.reset();
        m_computer.reset();
        m_core.reset();
        m_server.reset();
    }

    void chatWithAStudentWorker()
    {
        m_plugin = std::make_unique<LbxChatFeaturePlugin>();
        const auto chatFeature = m_plugin->featureList().constFirst();
        QElapsedTimer joining;
        joining.start();
        QVERIFY(m_plugin->startFeature(*m_master, chatFeature, {m_computer}));
        auto* hub = m_plugin->hub();
        QVERIFY(hub && hub->isListening());
        QCOMPARE(hub->serverPort(), m_hubPort);
        QCOMPARE(m_plugin->hubPort(), int(m_hubPort));
        auto* window = qobject_cast<LbxChatMasterWindow*>(m_plugin->teacherWindow());
        QVERIFY(window);
        QCOMPARE(window->parentWidget(), m_master->mainWindow());

        WAIT_FOR(window->studentsList()->count() == 1);
        qInfo() << "the student's worker joined after" << joining.elapsed() << "ms";
        const auto peer = hub->roster().constFirst();
        QCOMPARE(peer.name, QStringLiteral("pc-e2e"));
        QCOMPARE(peer.address, QStringLiteral("127.0.0.1"));

        // Allowing the student.
        auto* item = window->studentsList()->item(0);
        item->setCheckState(Qt::Checked);
        WAIT_FOR(hub->roster().constFirst().allowed);

        // A text and a 1 MiB file to the student, through the teacher's window.
        window->tabs()->setCurrentIndex(1);
        window->studentsList()->setCurrentItem(window->studentsList()->item(0));
        window->directInput()->setText(QStringLiteral("Chào em <b>x</b>"));
        window->onSendDirect();
        QTemporaryDir files;
        const auto attachment = files.filePath(QStringLiteral("bai-tap.bin"));
        QByteArray data(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i) {
            data[i] = char((i * 7919) >> 3);
        }
        {
            QFile file(attachment);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        }
        QVERIFY(window->sendFile(attachment, false));

        // The student's worker stored both under the teacher's address.
        const auto owner = QStringLiteral("teacher-127.0.0.1");
        WAIT_FOR(hasEntry(studentHistory(m_home.path(), owner, QStringLiteral("teacher")), QStringLiteral("text"),
                          QStringLiteral("Chào em <b>x</b>")));
        WAIT_FOR(hasEntry(studentHistory(m_home.path(), owner, QStringLiteral("teacher")), QStringLiteral("size"),
                          double(data.size())));
        // And the teacher's own history.
        const auto directKey = QStringLiteral("d:%1").arg(peer.id);
        const auto teacherEntries = LbxChatHistory::load(QStringLiteral("teacher"), window->historyKeyFor(directKey));
        QCOMPARE(teacherEntries.size(), 2);
        QCOMPARE(teacherEntries.at(0).text, QStringLiteral("Chào em <b>x</b>"));
        QCOMPARE(teacherEntries.at(1).size, qint64(data.size()));

        // A group with the student gives the student that conversation.
        const auto group = hub->createGroup(QStringLiteral("Lab"));
        hub->setGroupMembers(group, {peer.id});
        window->tabs()->setCurrentIndex(0);
        WAIT_FOR(window->groupsList()->count() == 1);
        for (int i = 0; i < window->groupsList()->count(); ++i) {
            if (window->groupsList()->item(i)->data(Qt::UserRole).toInt() == group) {
                window->groupsList()->setCurrentItem(window->groupsList()->item(i));
            }
        }
        window->groupInput()->setText(QStringLiteral("Cả nhóm"));
        window->onSendGroup();
        WAIT_FOR(hasEntry(studentHistory(m_home.path(), owner, QStringLiteral("g-Lab")), QStringLiteral("text"),
                          QStringLiteral("Cả nhóm")));

        // Stopping the chat ends the student's worker program; the hub stays.
        QVERIFY(int(FeatureServerProcess::anyWorkerProcesses(LbxChatFeaturePlugin::ClientUid).size()) > 0);
        QVERIFY(m_plugin->stopFeature(*m_master, chatFeature, {m_computer}));
        WAIT_FOR(int(FeatureServerProcess::anyWorkerProcesses(LbxChatFeaturePlugin::ClientUid).size()) == 0);
        WAIT_FOR(hub->roster().isEmpty());
        QVERIFY(hub->isListening());
        QVERIFY(!window->isVisible());
    }

    // The server side fills in the teacher's address from the connection; a start message that
    // did not come over a socket has none and is refused.
    void startWithoutSocketIsRefused()
    {
        LbxChatFeaturePlugin plugin;
        TestServer server;
        FeatureMessage start(LbxChatFeaturePlugin::ClientUid, LbxChatFeaturePlugin::StartClient);
        start.setArgument(LbxChatFeaturePlugin::Argument::ChatAccessToken, QByteArray(128, 's'));
        start.setArgument(LbxChatFeaturePlugin::Argument::ChatServerPort, 21600);
        start.setArgument(LbxChatFeaturePlugin::Argument::SenderName, QStringLiteral("pc"));
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        QVERIFY(!plugin.handleFeatureMessage(server, MessageContext(&buffer), start));
        QVERIFY(!plugin.handleFeatureMessage(server, MessageContext(), start));
        QVERIFY(!server.featureWorkerManager().isWorkerRunning(LbxChatFeaturePlugin::ClientUid));
        QCOMPARE(buffer.size(), 0);
    }

    // Computers named by host name: the name is admitted only from the addresses the host
    // resolves to, and not at all while or when it does not resolve.
    void expectedNamesOfHostNames()
    {
        LbxChatFeaturePlugin plugin;
        m_core->configuration()->setValue(QStringLiteral("ChatServerPort"), int(FeatureServerProcess::freePort()),
                                          QStringLiteral("LbxChat"));
        ComputerControlInterface::Pointer local(
            new ComputerControlInterface(Computer({}, QStringLiteral("pc-local"), QStringLiteral("LocalHost:11100"))));
        ComputerControlInterface::Pointer nowhere(
            new ComputerControlInterface(Computer({}, QStringLiteral("pc-nowhere"), QStringLiteral("pc-nowhere.invalid"))));
        FeatureTestMaster master;
        QVERIFY(plugin.startFeature(master, plugin.featureList().constFirst(), {local, nowhere}));
        auto* hub = plugin.hub();
        QVERIFY(hub && hub->isListening());

        // Until its host resolves (here: never) a name matches no peer address.
        QCOMPARE(hub->expectedPeers().value(QStringLiteral("pc-nowhere")), QList<QHostAddress>{QHostAddress()});
        WAIT_FOR(hub->expectedPeers().value(QStringLiteral("pc-local")).contains(QHostAddress(QHostAddress::LocalHost)));
        QVERIFY(!hub->expectedPeers().value(QStringLiteral("pc-local")).contains(QHostAddress()));
        QCOMPARE(hub->expectedPeers().value(QStringLiteral("pc-nowhere")), QList<QHostAddress>{QHostAddress()});
        QCOMPARE(hub->expectedPeers().size(), 2);
    }

private:
    std::unique_ptr<FeatureServerProcess> m_server;
    QTemporaryDir m_home;
    std::unique_ptr<CorlanCore> m_core;
    quint16 m_hubPort{0};
    std::unique_ptr<FeatureTestMaster> m_master;
    ComputerControlInterface::Pointer m_computer;
    std::unique_ptr<LbxChatFeaturePlugin> m_plugin;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb;
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
    }
    QApplication app(argc, argv);
    LbxChatEndToEndTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lbxchatendtoend.moc"
