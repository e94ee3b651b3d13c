/*
 * Checks that the remote control window carries the X11 CLIPBOARD both ways between two Xvfb
 * displays. The real corlan-server runs on the student display and corlan-cli "remotedesk control"
 * on the teacher display. The Clipboard helper owns a selection through a long-running xclip per
 * copy and reads one with a short xclip. receivedCount reads how many clipboard messages the
 * window process has logged on standard error. initTestCase writes two server configurations with
 * the same ports, one with the exchange disabled. Each test case starts its own pair of displays,
 * starts a session, copies, then stops the programs.
 */
#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "ProgramsOnDisplays.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "X11Windows.h"
#include "XvfbServer.h"

namespace
{

constexpr int Timeout = ProgramsOnDisplays::Timeout;
// How long the test watches for something that must not happen.
constexpr int QuietPeriod = 3000;
// Captures the number in lines such as "clipboard data 3 from". receivedCount takes the largest
// one seen, not the number of lines.
const QRegularExpression ReceivedLine(QStringLiteral("clipboard data (\\d+) from"));

// The X11 CLIPBOARD selection of one display, read and owned through xclip.
class Clipboard
{
public:
    // Only a reference is kept, so the display must outlive this object.
    explicit Clipboard(const XvfbServer& display) :
        m_display(display)
    {
    }

    // Ends every xclip still holding the selection, so none outlives its display.
    ~Clipboard()
    {
        for (auto& owner : m_owners) {
            ProgramsOnDisplays::stop(*owner);
        }
    }

    // xclip keeps serving the data until another program takes the selection.
    bool copy(const QByteArray& data, const QString& type = QStringLiteral("UTF8_STRING"))
    {
        // One xclip per copy. Each is kept in m_owners because it exits only once another program
        // takes the selection.
        auto owner = std::make_unique<QProcess>();
        owner->setProcessEnvironment(environment());
        owner->start(QStringLiteral("xclip"),
                     {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet"),
                      QStringLiteral("-t"), type, QStringLiteral("-i")});
        if (!owner->waitForStarted(Timeout)) {
            return false;
        }
        owner->write(data);
        // Closing stdin tells xclip the data is complete before it starts serving.
        owner->closeWriteChannel();
        m_owners.push_back(std::move(owner));
        // The copy counts as done only once reading the selection back yields the same bytes.
        return QTest::qWaitFor([&]() { return paste(type) == data; }, Timeout);
    }

    // A timeout or non-zero exit gives an empty array, which also matches an empty selection.
    QByteArray paste(const QString& type = QStringLiteral("UTF8_STRING")) const
    {
        QProcess reader;
        reader.setProcessEnvironment(environment());
        reader.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                               QStringLiteral("-t"), type, QStringLiteral("-o")});
        if (!reader.waitForFinished(10000) || reader.exitCode() != 0) {
            reader.kill();
            reader.waitForFinished();
            return {};
        }
        return reader.readAllStandardOutput();
    }

    static bool isAvailable()
    {
        QProcess probe;
        probe.start(QStringLiteral("xclip"), {QStringLiteral("-version")});
        return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit;
    }

private:
    // Only DISPLAY and XAUTHORITY differ from the test's own environment.
    QProcessEnvironment environment() const
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_display.display());
        environment.insert(QStringLiteral("XAUTHORITY"), m_display.authorityFile());
        return environment;
    }

    const XvfbServer& m_display;
    std::vector<std::unique_ptr<QProcess>> m_owners;
};

QByteArray pngOf(const QImage& image)
{
    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

}

// The clipboard between a student session and a teacher: the real corlan-server on one X display,
// the real corlan-cli with a remote control window on another, each with its own CLIPBOARD.
class RemoteDeskClipboardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!Clipboard::isAvailable()) {
            QSKIP("xclip is not installed");
        }
        // The server and the command need the teacher key pair to connect.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        m_serverPort = ProgramsOnDisplays::freePort();
        const auto vncServerPort = ProgramsOnDisplays::freePort();
        const auto workerManagerPort = ProgramsOnDisplays::freePort();
        // The default configuration, used by textAndImagesCrossBothWays, with the ports picked
        // above.
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, vncServerPort, workerManagerPort);

        // The student computer's own configuration, with the exchange switched off there.
        const auto ownConfiguration = qgetenv("CORLAN_SYSTEM_CONFIG_DIR");
        // While the variable points at the temporary folder, the second store call gets the same
        // ports but the exchange switched off. The variable is then set back to its earlier value.
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", m_disabledConfiguration.path().toLocal8Bit());
        CoreTestSupport::storeServerProgramConfiguration(
            m_serverPort, vncServerPort, workerManagerPort,
            [](CorlanConfiguration& configuration) { configuration.setClipboardSynchronizationDisabled(true); });
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", ownConfiguration);
    }

    void textAndImagesCrossBothWays()
    {
        XvfbServer student;
        XvfbServer teacher;
        CORLAN_REQUIRE_XVFB(student);
        CORLAN_REQUIRE_XVFB(teacher);
        Clipboard studentClipboard(student);
        Clipboard teacherClipboard(teacher);

        QProcess server;
        QProcess command;
        // An empty configuration path leaves the server with the inherited configuration folder.
        startSession(server, command, student, teacher, {});

        QVERIFY(teacherClipboard.copy("copied by the teacher"));
        QVERIFY(QTest::qWaitFor([&]() { return studentClipboard.paste() == "copied by the teacher"; }, Timeout));

        QVERIFY(studentClipboard.copy("copied by the pupil"));
        QVERIFY(QTest::qWaitFor([&]() { return teacherClipboard.paste() == "copied by the pupil"; }, Timeout));
        // The baseline is taken only after the first exchanges have settled. The extra 500 ms lets
        // any late lines arrive before counting.
        QTRY_VERIFY_WITH_TIMEOUT(receivedCount(command) >= 1, Timeout);
        QTest::qWait(500);
        const auto received = receivedCount(command);

        // The same text again is no news; the next change is the only message that follows.
        QVERIFY(studentClipboard.copy("copied by the pupil"));
        // Long enough for a repeated copy to show up as an extra message if one were sent.
        QTest::qWait(QuietPeriod);
        QVERIFY(studentClipboard.copy("copied again"));
        QVERIFY(QTest::qWaitFor([&]() { return teacherClipboard.paste() == "copied again"; }, Timeout));
        // The window process's lines come through a pipe, a little behind.
        QTRY_VERIFY_WITH_TIMEOUT(receivedCount(command) >= received + 1, Timeout);
        QTest::qWait(500);
        // Exactly one more: if received was 2, the count must now be 3. A 4 would mean the
        // repeated text was sent too.
        QCOMPARE(receivedCount(command), received + 1);

        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(qRgb(0x20, 0xa0, 0x60));
        // A single red pixel at (5, 7) on a flat fill makes a shifted or resized image differ.
        picture.setPixel(5, 7, qRgb(0xff, 0, 0));
        QVERIFY(studentClipboard.copy(pngOf(picture), QStringLiteral("image/png")));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                const auto arrived = QImage::fromData(teacherClipboard.paste(QStringLiteral("image/png")), "PNG");
                // Both sides are converted to RGB32 so a different decoded format does not count
                // as a difference.
                return !arrived.isNull() &&
                       arrived.convertToFormat(QImage::Format_RGB32) == picture.convertToFormat(QImage::Format_RGB32);
            },
            Timeout));

        stopSession(server, command);
    }

    void nothingCrossesWhenStudentSideDisablesIt()
    {
        XvfbServer student;
        XvfbServer teacher;
        CORLAN_REQUIRE_XVFB(student);
        CORLAN_REQUIRE_XVFB(teacher);
        Clipboard studentClipboard(student);
        Clipboard teacherClipboard(teacher);

        // Copied before the session starts, so the student's selection already has content when
        // the connection is made.
        QVERIFY(studentClipboard.copy("kept by the pupil"));

        QProcess server;
        QProcess command;
        startSession(server, command, student, teacher, m_disabledConfiguration.path());

        QVERIFY(teacherClipboard.copy("kept by the teacher"));
        QVERIFY(studentClipboard.copy("another by the pupil"));
        QTest::qWait(QuietPeriod);

        QCOMPARE(studentClipboard.paste(), QByteArrayLiteral("another by the pupil"));
        QCOMPARE(teacherClipboard.paste(), QByteArrayLiteral("kept by the teacher"));
        // Not even one clipboard message may reach the window process.
        QCOMPARE(receivedCount(command), 0);

        stopSession(server, command);
    }

private:
    // The server on the student's display, a remote control window on the teacher's, connected.
    void startSession(QProcess& server, QProcess& command, const XvfbServer& student, const XvfbServer& teacher,
                      const QString& serverConfiguration)
    {
        // receivedCount adds to this buffer, so each session must start empty.
        m_commandErrors.clear();
        auto serverEnvironment = ProgramsOnDisplays::environment(&student);
        if (!serverConfiguration.isEmpty()) {
            serverEnvironment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), serverConfiguration);
        }
        ProgramsOnDisplays::start(server, QStringLiteral("corlan-server"), {}, serverEnvironment);
        QVERIFY(ProgramsOnDisplays::waitUntilListening(server, m_serverPort));

        auto commandEnvironment = ProgramsOnDisplays::environment(&teacher);
        // receivedCount reads the command's standard error for the received lines, and the level
        // is raised to debug.
        commandEnvironment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
        ProgramsOnDisplays::start(command, QStringLiteral("corlan-cli"),
                                  {QStringLiteral("remotedesk"), QStringLiteral("control"), QStringLiteral("127.0.0.1")},
                                  commandEnvironment);

        // Connected once the window shows the student's screen.
        X11Windows windows(teacher.display(), teacher.authorityFile());
        QVERIFY(QTest::qWaitFor(
            [&]() {
                const auto opened = windows.titledWindows();
                if (opened.isEmpty()) {
                    return false;
                }
                // The first titled window is sampled at its horizontal middle, three quarters
                // down. For an 800×600 window that is pixel (400, 450). It must have the expected
                // colour.
                const auto image = windows.grab(opened.first().id);
                return !image.isNull() && image.pixel(image.width() / 2, image.height() * 3 / 4) == qRgb(0x19, 0x8c, 0xb3);
            },
            Timeout));
    }

    void stopSession(QProcess& server, QProcess& command)
    {
        // The window program is ended first, then the server.
        ProgramsOnDisplays::stop(command);
        ProgramsOnDisplays::stop(server);
    }

    // Clipboard messages the command's window process has received so far.
    int receivedCount(QProcess& command)
    {
        // readAllStandardError drains the pipe, so earlier output is kept in m_commandErrors and
        // matched again as a whole.
        m_commandErrors += command.readAllStandardError();
        int count = 0;
        for (auto match = ReceivedLine.globalMatch(QString::fromUtf8(m_commandErrors)); match.hasNext();) {
            // The largest number wins: lines with 1, 2 and 3 give 3.
            count = qMax(count, match.next().captured(1).toInt());
        }
        return count;
    }

    // Chosen in initTestCase and used by every session to wait for the server.
    quint16 m_serverPort{0};
    // The folder with the disabled configuration. It lives as long as the test object, so it
    // outlasts every test case.
    QTemporaryDir m_disabledConfiguration;
    QByteArray m_commandErrors;
};

CORLAN_TEST_GUILESS_MAIN(RemoteDeskClipboardTest)

#include "test_clipboard.moc"
