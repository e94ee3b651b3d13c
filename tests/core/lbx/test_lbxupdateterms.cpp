/*
 * Drives the one-time terms notice offscreen and checks what it shows, what it stores and when it
 * comes back. A repeating timer inspects the active modal widget. Whenever a message box is
 * visible, it records the title, texts, buttons and default button, counts the box, and passes it
 * to the next scripted answer; when no answers are left, it rejects the box. The https handler is
 * redirected to a catcher object, so "View full terms" records addresses instead of opening a
 * browser. Before every test, init clears both stored versions and the per-user file, so each test
 * starts with the notice needed.
 */
#include <QtTest>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

#include "ConfigurationLocalStore.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "LbxUserConfig.h"
#include "TestEnvironment.h"
#include "UpdateTestSupport.h"

namespace
{

const auto TermsUrl = QStringLiteral("https://update.labrix.net/win/labrix/terms.html");

}

// Stands in for the desktop's handler of web addresses.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL handed to the handler, in call order; init empties it before each test.
    QList<QUrl> opened;

public Q_SLOTS:
    // The slot name must match the "open" string given to setUrlHandler, because Qt invokes it by
    // name.
    void open(const QUrl& url)
    {
        opened.append(url);
    }
};

// The one-time notice on terms of use and updates, offscreen, answered as a user would.
class LbxUpdateTermsTest : public QObject
{
    Q_OBJECT
private:
    // Valid only after initTestCase has set m_core.
    CorlanConfiguration& config()
    {
        return *m_core->configuration();
    }

    // Each time the notice shows, the next answer is given to it; the boxes seen are counted.
    void answer(const QList<std::function<void(QMessageBox*)>>& answers)
    {
        // A new script replaces any leftover answers and resets the counters. The timer starts
        // only here, so no box is answered before a test asks for it.
        m_answers = answers;
        m_shown = 0;
        m_texts.clear();
        m_timer.start();
    }

    QByteArray userFile() const
    {
        QFile file(LbxUserConfig::userConfigFile());
        // A missing or unreadable file gives empty bytes, which parse to an empty JSON object.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Builds an answer that clicks the button whose text matches exactly; if none matches, the box
    // is rejected, the same as closing it.
    static std::function<void(QMessageBox*)> click(const QString& text)
    {
        return [text](QMessageBox* box) {
            for (auto button : box->buttons()) {
                if (button->text() == text) {
                    button->click();
                    return;
                }
            }
            box->reject();
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before start so the core comes up in the user context; agreedWhileElevated flips it
        // only for its own duration.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "0");
        // start returns an error text; an empty text means the core is ready.
        const auto error = m_update.start(CorlanCore::Component::Master, QStringLiteral("LbxUpdateTermsTest"), false);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_core = m_update.core;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");

        // Polls every 50 ms. showTermsNoticeOnce runs a modal loop, so the timer still fires while
        // the box waits.
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            auto box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Between boxes, or while some other modal widget is active, the tick does nothing.
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            ++m_shown;
            // Holds the title, text and informative text, then the button labels in button order;
            // only the last box seen is kept.
            m_texts = {box->windowTitle(), box->text(), box->informativeText()};
            for (auto button : box->buttons()) {
                m_texts.append(button->text());
            }
            m_defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            // With no scripted answer left, the box is rejected, so an unexpected extra notice
            // ends instead of blocking the test.
            if (m_answers.isEmpty()) {
                box->reject();
                return;
            }
            m_answers.takeFirst()(box);
        });
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        // Stops a timer left running by the previous test; answer restarts it.
        m_timer.stop();
        m_urls.opened.clear();
        QFile::remove(LbxUserConfig::userConfigFile());
        // Both versions empty means neither the machine nor the user has accepted.
        config().setUpdateTermsVersion({});
        config().setUiTermsNoticeVersion({});
    }

    void identity()
    {
        QCOMPARE(LbxUpdate::termsVersion(), QStringLiteral("2026-11-06"));
        QCOMPARE(LbxUpdate::termsUrl(), TermsUrl);
    }

    // The notice is skipped when either version equals the current one exactly. The "newer date"
    // row sets both to a later value and still expects true, so matching is by equality, not by
    // ordering; the leading space in "not exact" also fails.
    void needed_data()
    {
        QTest::addColumn<QString>("updateTermsVersion");
        QTest::addColumn<QString>("noticeVersion");
        QTest::addColumn<bool>("needed");
        QTest::newRow("nothing accepted") << QString() << QString() << true;
        QTest::newRow("accepted by the user") << QString() << "2026-11-06" << false;
        QTest::newRow("accepted for the machine") << "2026-11-06" << QString() << false;
        QTest::newRow("older date") << QString() << "2025-05-01" << true;
        QTest::newRow("newer date") << "2027-01-01" << "2027-01-01" << true;
        QTest::newRow("not exact") << QString() << " 2026-11-06" << true;
    }

    void needed()
    {
        QFETCH(QString, updateTermsVersion);
        QFETCH(QString, noticeVersion);
        QFETCH(bool, needed);
        config().setUpdateTermsVersion(updateTermsVersion);
        config().setUiTermsNoticeVersion(noticeVersion);
        QCOMPARE(LbxUpdate::termsNoticeNeeded(), needed);
    }

    void closingStoresNothing()
    {
        config().setUiTermsNoticeVersion(QStringLiteral("2025-05-01"));
        // close() counts as declining: the old user version stays, and nothing is written.
        answer({[](QMessageBox* box) { box->close(); }});
        LbxUpdate::showTermsNoticeOnce(nullptr);
        QCOMPARE(m_shown, 1);
        QCOMPARE(config().uiTermsNoticeVersion(), QStringLiteral("2025-05-01"));
        QVERIFY(!QFileInfo::exists(LbxUserConfig::userConfigFile()));
        QVERIFY(m_urls.opened.isEmpty());

        QCOMPARE(m_texts.value(0), QStringLiteral("Labrix - terms of use and updates"));
        QVERIFY2(m_texts.value(1).startsWith(QLatin1String("Labrix keeps itself up to date: it checks update.labrix.net for new "
                                                             "versions and installs signed updates automatically when no class is running (")),
                 qPrintable(m_texts.value(1)));
        QVERIFY(m_texts.value(1).endsWith(QLatin1String(". Only the Labrix version and platform are sent - no names, screens or class data.")));
        QCOMPARE(m_texts.value(2), QStringLiteral("Administrators can choose \"Only notify\" or \"Off\" in Labrix Configurator > Service > "
                                                  "Updates. The school is responsible for informing students and staff about classroom "
                                                  "monitoring.\n\nTerms version 2026-11-06: ") + TermsUrl);
        // mid(3) skips the three text fields, leaving only the button labels in order.
        QCOMPARE(m_texts.mid(3), (QStringList{QStringLiteral("I agree"), QStringLiteral("View full terms")}));
        QCOMPARE(m_defaultButton, QStringLiteral("I agree"));

        // Escape closes it the same way; it comes again next time.
        answer({[](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }});
        LbxUpdate::showTermsNoticeOnce(nullptr);
        QCOMPARE(m_shown, 1);
        QVERIFY(LbxUpdate::termsNoticeNeeded());
    }

    void viewTermsThenAgree()
    {
        QWidget window;
        window.show();
        // Each "View full terms" click opens the address and the notice shows again, so two views
        // and one agreement make three boxes.
        answer({click(QStringLiteral("View full terms")), click(QStringLiteral("View full terms")), click(QStringLiteral("I agree"))});
        LbxUpdate::showTermsNoticeOnce(&window);
        QCOMPARE(m_shown, 3);
        QCOMPARE(m_urls.opened, (QList<QUrl>{QUrl(TermsUrl), QUrl(TermsUrl)}));
        QCOMPARE(config().uiTermsNoticeVersion(), QStringLiteral("2026-11-06"));
        // The agreement lands under UI.TermsNoticeVersion in the per-user JSON file.
        const auto stored = QJsonDocument::fromJson(userFile()).object();
        QCOMPARE(stored.value(QStringLiteral("UI")).toObject().value(QStringLiteral("TermsNoticeVersion")).toString(),
                 QStringLiteral("2026-11-06"));
        QVERIFY(!LbxUpdate::termsNoticeNeeded());

        // Accepted: no notice any more.
        answer({});
        LbxUpdate::showTermsNoticeOnce(&window);
        // An empty script with a count of zero proves no box appeared at all.
        QCOMPARE(m_shown, 0);
    }

    // An elevated master (root) reads no per-user file at its next start: the agreement goes to
    // the machine's configuration, so the notice does not come back.
    void agreedWhileElevated()
    {
        // Snapshot of the machine configuration before the agreement, written back at the end so
        // later tests and runs see the old values.
        const CorlanConfiguration before;
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "1");
        // With the variable set to "1", the code reports a non-user context, so the agreement
        // cannot go to the per-user file.
        QVERIFY(!LbxUserConfig::isUserContext());
        answer({click(QStringLiteral("I agree"))});
        LbxUpdate::showTermsNoticeOnce(nullptr);
        // Restored right after the notice so later tests run in the user context again.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "0");
        QCOMPARE(m_shown, 1);
        QVERIFY(!QFileInfo::exists(LbxUserConfig::userConfigFile()));

        // A freshly constructed configuration rereads the stored values, acting as the next start.
        const CorlanConfiguration nextStart;
        QCOMPARE(nextStart.uiTermsNoticeVersion(), QStringLiteral("2026-11-06"));
        QVERIFY(Configuration::LocalStore(Configuration::Store::Scope::System).flush(&before));
    }

    void acceptedForTheMachine()
    {
        // Machine-level acceptance alone suppresses the notice and creates no per-user file.
        config().setUpdateTermsVersion(QStringLiteral("2026-11-06"));
        answer({});
        LbxUpdate::showTermsNoticeOnce(nullptr);
        QCOMPARE(m_shown, 0);
        QVERIFY(!QFileInfo::exists(LbxUserConfig::userConfigFile()));
    }

private:
    // Owns the core for the whole test case; m_core only points into it.
    UpdateTestCore m_update;
    CorlanCore* m_core = nullptr;
    UrlCatcher m_urls;
    QTimer m_timer;
    QList<std::function<void(QMessageBox*)>> m_answers;
    int m_shown = 0;
    QStringList m_texts;
    QString m_defaultButton;
};

CORLAN_TEST_MAIN(LbxUpdateTermsTest)
#include "test_lbxupdateterms.moc"
