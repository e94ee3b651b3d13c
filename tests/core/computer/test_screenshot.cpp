/*
 * Tests Screenshot in three ways: how it builds a file name from user, host, date and time, how
 * take() writes a computer's screen into the configured folder with text entries and a caption,
 * and how a Screenshot built from a path reads those entries back or falls back to the name's
 * sections. Live captures run against a CorlanTestServer that serves a screen of one colour and
 * answers the user-info request. The server is reached through a ComputerControlInterface in
 * monitoring mode. init gives each test a fresh temporary folder, so the files of one test never
 * show up in another.
 */
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanTestServer.h"
#include "Filesystem.h"
#include "Screenshot.h"
#include "TestEnvironment.h"
#include "../feature/LogCapture.h"

namespace
{

// Milliseconds each QTRY wait allows before the test fails.
constexpr int Timeout = 15000;
// The test server fills its whole screen with this colour, and the caption check compares pixels
// against it.
constexpr quint32 ScreenColour = 0x2060a0;
const QSize ScreenSize(400, 120);

}

class ScreenshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ScreenshotTest"));
        // The master gets a token of the required size before any computer connects.
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
    }

    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which removes that folder
        // together with its files.
        m_folder = std::make_unique<QTemporaryDir>();
        // missing levels are created on the first screenshot
        m_core->configuration()->setScreenshotDirectory(m_folder->filePath(QStringLiteral("shots/of/today")));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void constructFileName_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("fileName");

        // The domain prefix is dropped and the name lowercased, so SCHOOL\Pupil.07 becomes
        // pupil.07, and the dot stays.
        QTest::newRow("domain user") << QStringLiteral("SCHOOL\\Pupil.07") << QStringLiteral("10.0.0.5")
                                     << QStringLiteral("pupil.07_10.0.0.5_2024-03-01_14-05-09.png");
        // Blanks and underscores are removed from the user part, so Pu pil_07 becomes pupil07 and
        // cannot add an extra section.
        QTest::newRow("blanks and underscores") << QStringLiteral("SCHOOL\\Pu pil_07") << QStringLiteral("pc01")
                                                << QStringLiteral("pupil07_pc01_2024-03-01_14-05-09.png");
        // Characters that split paths or sections in the host become hyphens: the colons in
        // fe80::1 give fe80--1, and '/', '\' and '_' are replaced the same way in the rows below.
        QTest::newRow("IPv6") << QStringLiteral("pupil") << QStringLiteral("fe80::1")
                              << QStringLiteral("pupil_fe80--1_2024-03-01_14-05-09.png");
        QTest::newRow("parent folders") << QStringLiteral("pupil") << QStringLiteral("../../x")
                                        << QStringLiteral("pupil_..-..-x_2024-03-01_14-05-09.png");
        QTest::newRow("backslashes") << QStringLiteral("pupil") << QStringLiteral("..\\..\\x")
                                     << QStringLiteral("pupil_..-..-x_2024-03-01_14-05-09.png");
        QTest::newRow("absolute path") << QStringLiteral("pupil") << QStringLiteral("/etc/cron.d/job")
                                       << QStringLiteral("pupil_-etc-cron.d-job_2024-03-01_14-05-09.png");
        QTest::newRow("section separator") << QStringLiteral("pupil") << QStringLiteral("pc_01")
                                           << QStringLiteral("pupil_pc-01_2024-03-01_14-05-09.png");
    }

    void constructFileName()
    {
        QFETCH(QString, user);
        QFETCH(QString, host);
        QFETCH(QString, fileName);

        const auto name = Screenshot::constructFileName(user, host, QDate(2024, 3, 1), QTime(14, 5, 9));
        QCOMPARE(name, fileName);

        const QDir folder(m_folder->path());
        // For every row, including the parent-folder and absolute-path hosts, the joined path must
        // stay directly inside the screenshot folder.
        QCOMPARE(QFileInfo(folder.filePath(name)).absolutePath(), folder.absolutePath());
        // There must be exactly four '_' sections (user, host, date, time), which the readers
        // split on when they fall back to the name.
        QCOMPARE(name.split(QLatin1Char('_')).size(), 4);
    }

    void takeWritesFileWithMetaData_data()
    {
        QTest::addColumn<QString>("loginName");
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("userPart");
        QTest::addColumn<QString>("userText");

        QTest::newRow("full name") << QStringLiteral("SCHOOL\\Pupil_07") << QStringLiteral("Pupil Seven")
                                   << QStringLiteral("pupil07") << QStringLiteral("SCHOOL\\Pupil_07 (Pupil Seven)");
        QTest::newRow("login name only") << QStringLiteral("pupil07") << QString() << QStringLiteral("pupil07")
                                         << QStringLiteral("pupil07");
        QTest::newRow("nobody logged on") << QString() << QString() << QStringLiteral("unknown")
                                          << QStringLiteral("unknown");
    }

    void takeWritesFileWithMetaData()
    {
        QFETCH(QString, loginName);
        QFETCH(QString, fullName);
        QFETCH(QString, userPart);
        QFETCH(QString, userText);

        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        // The first two answers become the user's login and full name, and the remaining three are
        // left empty.
        server.setAnswers({loginName, fullName, {}, {}, {}});
        server.fill(ScreenColour);

        ComputerControlInterface computer(Computer({}, QStringLiteral("PC"), QStringLiteral("127.0.0.1")),
                                          server.port());
        computer.start({}, ComputerControlInterface::UpdateMode::Monitoring);
        // The test waits for both the screen and the user info, since the image and the user part
        // of the name come from them.
        QTRY_VERIFY_WITH_TIMEOUT(computer.hasValidFramebuffer(), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(!server.received(CorlanTestServer::UserInfoFeatureUid).isEmpty(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(computer.userLoginName(), loginName, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(computer.userFullName(), fullName, Timeout);

        QSignalSpy modified(m_core->filesystem(), &Filesystem::screenshotDirectoryModified);
        Screenshot screenshot;
        screenshot.take(computer.weakPointer());
        // take() has already reported exactly one change of the screenshot folder by the time it
        // returns.
        QCOMPARE(modified.size(), 1);

        const QFileInfo file(screenshot.fileName());
        QVERIFY(file.exists());
        // The file lands directly in the folder the filesystem reports, not in a subfolder.
        QCOMPARE(file.absolutePath(), QDir(m_core->filesystem()->screenshotDirectoryPath()).absolutePath());
        // The login is reduced as in constructFileName (domain, underscores and case removed), and
        // with nobody logged on the user part is unknown.
        QVERIFY(QRegularExpression(QStringLiteral("^%1_127\\.0\\.0\\.1_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.png$")
                                       .arg(userPart))
                    .match(file.fileName())
                    .hasMatch());

        const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                            QFile::WriteOther | QFile::ExeOther;
        QVERIFY(file.permissions().testFlag(QFile::ReadOwner));
        QVERIFY(file.permissions().testFlag(QFile::WriteOwner));
        // Only the owner may read and write the file, and no group or other bit is set.
        QVERIFY(!(file.permissions() & others));

        // what is on disk, read back through a fresh object
        const Screenshot written(screenshot.fileName());
        QCOMPARE(written.image().size(), ScreenSize);
        // The User entry is the login followed by the full name in parentheses, or the login
        // alone, or unknown.
        QCOMPARE(written.image().text(QStringLiteral("User")), userText);
        QCOMPARE(written.image().text(QStringLiteral("Host")), QStringLiteral("127.0.0.1"));
        QCOMPARE(written.user(), userText);
        QCOMPARE(written.host(), QStringLiteral("127.0.0.1"));

        const auto date = QDate::fromString(written.image().text(QStringLiteral("Date")), Qt::ISODate);
        const auto time = QTime::fromString(written.image().text(QStringLiteral("Time")), Qt::ISODate);
        QVERIFY(date.isValid());
        QVERIFY(time.isValid());
        // date() shows the stored ISO date in the system locale's short format, while time() keeps
        // the ISO form.
        QCOMPARE(written.date(), QLocale::system().toString(date, QLocale::ShortFormat));
        QCOMPARE(written.time(), time.toString(Qt::ISODate));
        // file name and text entries record the same moment
        QCOMPARE(written.fileNameSection(2), date.toString(Qt::ISODate));
        // The time section keeps the extension, so 14:05:09 appears in the name as 14-05-09.png.
        QCOMPARE(written.fileNameSection(3), time.toString(QStringLiteral("HH-mm-ss.png")));

        // the screen stays as it was outside the caption's box, which lightens what it covers
        const auto& image = written.image();
        // The top-right corner lies outside the caption, and only the RGB part is compared because
        // the alpha byte is masked off.
        QCOMPARE(image.pixel(ScreenSize.width() - 1, 0) & 0xffffff, ScreenColour);
        // A point 16 pixels in from the bottom-left corner lies under the caption box.
        const QColor boxed = image.pixelColor(16, ScreenSize.height() - 16);
        QVERIFY(boxed.lightness() > QColor::fromRgb(ScreenColour).lightness());

        computer.stop();
    }

    void takeWithoutScreenWritesNothing()
    {
        // A computer that was never started has no framebuffer to capture.
        const auto computer = ComputerControlInterface::Pointer::create(Computer({}, {}, QStringLiteral("10.0.0.5")));
        QSignalSpy modified(m_core->filesystem(), &Filesystem::screenshotDirectoryModified);
        const LogCapture log;

        Screenshot screenshot;
        screenshot.take(computer);

        QCOMPARE(modified.size(), 0);
        QVERIFY(screenshot.fileName().isEmpty());
        // Exactly one message naming the host is logged for the failed capture.
        QCOMPARE(LogCapture::count(QStringLiteral("Could not take a screenshot of 10.0.0.5")), 1);
        QVERIFY(QDir(m_core->filesystem()->screenshotDirectoryPath())
                    .entryList(QDir::Files | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    void readersFallBackToFileName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QString>("time");

        QTest::newRow("four sections") << QStringLiteral("pupil07_pc01_2024-03-01_09-30-00.png")
                                       << QStringLiteral("pupil07") << QStringLiteral("pc01") << QDate(2024, 3, 1)
                                       << QStringLiteral("09:30:00");
        // With only two sections the extension stays on the host, and date and time come back
        // empty.
        QTest::newRow("two sections") << QStringLiteral("pupil07_pc01.png") << QStringLiteral("pupil07")
                                      << QStringLiteral("pc01.png") << QDate() << QString();
        // Month 13 makes the date invalid, which gives an empty date string, while the time
        // section still reads back as 09:30:00.
        QTest::newRow("invalid date") << QStringLiteral("pupil07_pc01_2024-13-45_09-30-00.png")
                                      << QStringLiteral("pupil07") << QStringLiteral("pc01") << QDate()
                                      << QStringLiteral("09:30:00");
    }

    void readersFallBackToFileName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, user);
        QFETCH(QString, host);
        QFETCH(QDate, date);
        QFETCH(QString, time);

        const auto path = m_folder->filePath(fileName);
        // A plain image without text entries, so every value has to come from the file name.
        QImage plain(8, 8, QImage::Format_RGB32);
        plain.fill(Qt::gray);
        QVERIFY(plain.save(path, "PNG"));

        const Screenshot screenshot(path);
        QVERIFY(!screenshot.image().isNull());
        QCOMPARE(screenshot.user(), user);
        QCOMPARE(screenshot.host(), host);
        // An invalid expected date means date() must return an empty string.
        QCOMPARE(screenshot.date(), date.isValid() ? QLocale::system().toString(date, QLocale::ShortFormat) : QString());
        QCOMPARE(screenshot.time(), time);
    }

    void textEntriesOutlastRenaming()
    {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::gray);
        image.setText(QStringLiteral("User"), QStringLiteral("pupil07 (Pupil Seven)"));
        image.setText(QStringLiteral("Host"), QStringLiteral("pc01"));
        image.setText(QStringLiteral("Date"), QStringLiteral("2024-03-01"));
        image.setText(QStringLiteral("Time"), QStringLiteral("09:30:00"));
        // This name has no sections, so the values can only come from the text entries.
        const auto path = m_folder->filePath(QStringLiteral("renamed by hand.png"));
        QVERIFY(image.save(path, "PNG"));

        const Screenshot screenshot(path);
        QCOMPARE(screenshot.user(), QStringLiteral("pupil07 (Pupil Seven)"));
        QCOMPARE(screenshot.host(), QStringLiteral("pc01"));
        QCOMPARE(screenshot.date(), QLocale::system().toString(QDate(2024, 3, 1), QLocale::ShortFormat));
        QCOMPARE(screenshot.time(), QStringLiteral("09:30:00"));
    }

    void missingFileReadsName()
    {
        // The file does not exist, so image() is null, yet user and host still come from the name.
        const Screenshot screenshot(m_folder->filePath(QStringLiteral("pupil07_pc01_2024-03-01_09-30-00.png")));
        QVERIFY(screenshot.image().isNull());
        QCOMPARE(screenshot.user(), QStringLiteral("pupil07"));
        QCOMPARE(screenshot.host(), QStringLiteral("pc01"));
        // The key of a metadata field is the same text used as the entry name inside the PNG.
        QCOMPARE(Screenshot::metaDataKey(Screenshot::MetaData::Time), QStringLiteral("Time"));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<QTemporaryDir> m_folder;
};

CORLAN_TEST_MAIN_IMPL(ScreenshotTest, QGuiApplication)
#include "test_screenshot.moc"
