/*
 * Tests the key configuration page loaded from its plug-in by invoking the page's actions by name
 * and checking the listed keys, the texts of the message boxes and the calls recorded by the test
 * platform. Each test builds a Page, which creates the page through the plug-in and wires its
 * widgets, then invokes an action while a ModalAnswers object polls for the modal dialogs that
 * action opens and answers them from a queue of handlers. initTestCase writes one key pair into a
 * temporary folder and points the configuration at private and public subfolders there. init
 * empties those folders and the personal public key folder and sets the platform's current user,
 * so each test starts with no keys listed.
 */
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QPluginLoader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "ConfigurationUiMapping.h"
#include "KeyringManager.h"
#include "KeyringTableModel.h"
#include "LbxUserConfig.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

// Answers the modal windows an action opens, one handler each in the order they come up, and
// keeps the texts of the message boxes it saw.
class ModalAnswers : public QObject
{
public:
    using Handler = std::function<void(QWidget*)>;

    // The timer starts polling every 10 ms as soon as the object exists, so it must be built
    // before the action is invoked: the action runs synchronously and its dialogs block in their
    // own event loops, where only this timer can answer them.
    explicit ModalAnswers(std::initializer_list<Handler> handlers) :
        m_handlers(handlers)
    {
        // Timer events are also delivered inside the nested event loop of a dialog's exec(), which
        // is what lets poll() reach a dialog while the action that opened it is still running.
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswers::poll);
        m_timer.start(10);
    }

    // Whether every handler ran and no further modal window is left open.
    bool done() const
    {
        // Both parts are needed: the queue can be empty while the window answered last is still
        // closing, and done() stays false until it is gone; callers poll this with QTRY macros.
        return m_handlers.isEmpty() && QApplication::activeModalWidget() == nullptr;
    }

    // Message box texts in the order the boxes appeared, plus an "unexpected <class>" entry for
    // each modal window met after the queue ran out, so a whole-list compare also catches an extra
    // dialog.
    QStringList texts;

private:
    void poll()
    {
        // A modal widget that is not visible yet or any more is skipped and looked at again on the
        // next tick.
        auto* widget = QApplication::activeModalWidget();
        if (widget == nullptr || !widget->isVisible()) {
            return;
        }
        // m_last is a QPointer, so once the answered window is destroyed it reads as null, and a
        // new window at the same address is not taken for the old one.
        if (widget == m_last) {
            // A window still open well after its answer (a file dialog still reading its folder
            // may drop the selection) gets the same answer again.
            if (m_answered.elapsed() > 500) {
                m_answered.restart();
                m_lastHandler(widget);
            }
            return;
        }
        // The text is recorded before any handler runs, so it is kept even when the box turns out
        // to be unexpected.
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            texts.append(box->text());
        }
        if (m_handlers.isEmpty()) {
            // Unexpected: note it and close it, so the test fails instead of hanging.
            texts.append(QStringLiteral("unexpected %1").arg(QString::fromLatin1(widget->metaObject()->className())));
            widget->close();
            return;
        }
        // Remembering the window keeps later ticks, while it is still open, from taking the next
        // handler for it.
        m_last = widget;
        m_lastHandler = m_handlers.takeFirst();
        m_answered.restart();
        m_lastHandler(widget);
    }

    // Handlers not yet used, consumed from the front, one per distinct modal window.
    QList<Handler> m_handlers;
    QTimer m_timer;
    // The window answered last and its handler, kept so the same answer can be repeated if the
    // window stays open.
    QPointer<QWidget> m_last;
    Handler m_lastHandler;
    // Time since the last answer; the same handler is repeated only after more than 500 ms.
    QElapsedTimer m_answered;
};

// Clicks the given standard button of a message box; QVERIFY inside the lambda records a failure
// and returns when the window is not a message box.
ModalAnswers::Handler press(QMessageBox::StandardButton button)
{
    return [button](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        QVERIFY(box);
        box->button(button)->click();
    };
}

// Accepts a dialog with a button box, after letting the test look at it.
ModalAnswers::Handler accept(const std::function<void(QDialog*)>& inspect = {})
{
    return [inspect](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        QVERIFY(dialog);
        if (inspect) {
            inspect(dialog);
        }
        // Clicks Ok on the first button box found in the dialog, which triggers the dialog's own
        // accept handling and any checks connected to it.
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    };
}

// Picks a file in a file dialog by setting its folder and typing the full path into the name
// field.
ModalAnswers::Handler chooseFile(const QString& path)
{
    return [path](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        QVERIFY(dialog);
        // Typed as a user would: the dialog may still be reading its folder, and a selection
        // made through selectFile() can be dropped when that ends.
        dialog->setDirectory(QFileInfo(path).absolutePath());
        // Looks up the line edit by the object name Qt's non-native file dialog gives it.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        QMetaObject::invokeMethod(dialog, "accept");
    };
}

// Fills an input dialog's text and accepts it directly, without going through its buttons.
ModalAnswers::Handler enterText(const QString& text)
{
    return [text](QWidget* widget) {
        auto* dialog = qobject_cast<QInputDialog*>(widget);
        QVERIFY(dialog);
        dialog->setTextValue(text);
        dialog->accept();
    };
}

// The page as the configurator gets it: from the built plug-in, its actions reached by name.
class Page
{
public:
    // The page is created once through the plug-in, then initWidgets and connectWidgets are called
    // in that order before any action is used.
    explicit Page(ConfigurationPagePluginInterface* plugin) :
        m_page(plugin->createConfigurationPage())
    {
        m_page->initWidgets();
        m_page->connectWidgets();
    }

    // Lets page->member reach the ConfigurationPage while Page keeps ownership; the page is
    // deleted when the Page goes out of scope.
    ConfigurationPage* operator->() const
    {
        return m_page.get();
    }

    QTableView* table() const
    {
        // The table is found by object name, so renaming it on the page breaks every lookup here.
        return m_page->findChild<QTableView*>(QStringLiteral("keyTable"));
    }

    QAbstractItemModel* model() const
    {
        return table()->model();
    }

    // Invokes by name through the meta-object, so the action must be a slot or invokable; a
    // missing name fails the test. The call is direct and returns only after the action and its
    // dialogs are done.
    void invoke(const char* action) const
    {
        QVERIFY(QMetaObject::invokeMethod(m_page.get(), action));
    }

private:
    std::unique_ptr<ConfigurationPage> m_page;
};

}

// The "Authentication keys" page over real key folders, offscreen, in a core over the test
// platform; each modal dialog is answered as it comes up.
class KeyringConfigurationPageTest : public QObject
{
    Q_OBJECT
private:
    // Members live for the whole test case: the temporary root and the loaded plug-in are shared
    // by all tests.
    CoreTestSupport::PluginFolder m_plugins;
    QScopedPointer<CorlanCore> m_core;
    QTemporaryDir m_root;
    // The plug-in path comes from the KEYRING_PLUGIN macro given to the build.
    QPluginLoader m_loader{QStringLiteral(KEYRING_PLUGIN)};
    ConfigurationPagePluginInterface* m_plugin = nullptr;

    // Full path of a name inside the temporary root, for example file("public") is the public key
    // base folder.
    QString file(const QString& name) const
    {
        return m_root.filePath(name);
    }

    // One "name/type" entry per table row, for example "t-kim/private", read from the model's name
    // and type columns.
    static QStringList keys(const Page& page)
    {
        QStringList result;
        auto* model = page.model();
        for (int row = 0; row < model->rowCount(); ++row) {
            result.append(model->index(row, KeyringTableModel::ColumnKeyName).data().toString() + QLatin1Char('/') +
                          model->index(row, KeyringTableModel::ColumnKeyType).data().toString());
        }
        return result;
    }

    // Makes the row matching "name/type" current, comparing columns 0 and 1 the same way keys()
    // builds its entries; fails the test when no row matches.
    static void select(const Page& page, const QString& key)
    {
        auto* table = page.table();
        auto* model = page.model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, 0).data().toString() + QLatin1Char('/') + model->index(row, 1).data().toString() ==
                key) {
                table->setCurrentIndex(model->index(row, 0));
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no row %1").arg(key)));
    }

    // Runs an action of the page while the answers handle its dialogs.
    static void run(const Page& page, const char* action, ModalAnswers& answers)
    {
        // invoke() returns only after the action has finished, then up to 10 s are allowed for the
        // remaining handlers and windows.
        page.invoke(action);
        QTRY_VERIFY_WITH_TIMEOUT(answers.done(), 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The core runs as the configurator component; the page reads its folders from this core's
        // configuration.
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                    QStringLiteral("KeyringConfigurationPageTest")));
        m_core->configuration()->setPrivateKeyBaseDir(file(QStringLiteral("private")));
        m_core->configuration()->setPublicKeyBaseDir(file(QStringLiteral("public")));
        // One generated key serves both files: its public half is written as
        // teacher_public_key.pem, the whole key as key.pem, and later tests import these files.
        const auto key = crypto::PrivateKey::generate(2048);
        QVERIFY(key.toPublicKey().toPEMFile(file(QStringLiteral("teacher_public_key.pem"))));
        QVERIFY(key.toPEMFile(file(QStringLiteral("key.pem"))));
        // instance() loads the plug-in; a null result fails the test with the loader's error text.
        m_plugin = qobject_cast<ConfigurationPagePluginInterface*>(m_loader.instance());
        QVERIFY2(m_plugin, qPrintable(m_loader.errorString()));
    }

    void init()
    {
        QDir(file(QStringLiteral("private"))).removeRecursively();
        QDir(file(QStringLiteral("public"))).removeRecursively();
        // createInUserContext writes the public key into this personal folder, so it is removed
        // before each test as well.
        QDir(QFileInfo(LbxUserConfig::personalPublicKeyPath(QStringLiteral("t-kim"))).absolutePath())
            .removeRecursively();
        m_plugins.platform()->reset();
        // The login "t.kim" after the domain prefix is what the create dialog turns into the
        // proposed name "t-kim".
        m_plugins.platform()->setCurrentUser(QStringLiteral("SCHOOL\\t.kim"), QStringLiteral("T. Kim"));
    }

    void cleanupTestCase()
    {
        // The plug-in is unloaded before the core it was used with is destroyed.
        m_loader.unload();
        m_core.reset();
    }

    void form()
    {
        Page page(m_plugin);
                QCOMPARE(page->windowTitle(), QStringLiteral("Authentication keys"));
        QVERIFY(keys(page).isEmpty());
        // The folder widget carries only the Advanced flag in the configuration UI mapping.
        QCOMPARE(Configuration::UiMapping::flags(page->findChild<QWidget*>(QStringLiteral("keyFileDirectories"))),
                 Configuration::Property::Flags(Configuration::Property::Flag::Advanced));
        const QStringList buttons{QStringLiteral("createKeyPair"), QStringLiteral("deleteKey"),
                                  QStringLiteral("importKey"), QStringLiteral("exportKey"),
                                  QStringLiteral("setAccessGroup")};
        QStringList texts;
        for (const auto& name : buttons) {
            texts.append(page->findChild<QPushButton*>(name)->text());
        }
        QCOMPARE(texts, (QStringList{QStringLiteral("Create key pair"), QStringLiteral("Delete key"),
                                     QStringLiteral("Import key"), QStringLiteral("Export key"),
                                     QStringLiteral("Key access…")}));

        // A folder edit reaches the configuration at once.
        auto* publicDir = page->findChild<QLineEdit*>(QStringLiteral("publicKeyBaseDir"));
        QCOMPARE(publicDir->text(), file(QStringLiteral("public")));
        // setText emits textChanged, which the page is expected to write to the configuration at
        // once; the old value is put back afterwards.
        publicDir->setText(file(QStringLiteral("elsewhere")));
        QCOMPARE(m_core->configuration()->publicKeyBaseDir(), file(QStringLiteral("elsewhere")));
        publicDir->setText(file(QStringLiteral("public")));
    }

    // Elevated: the name comes from the login name, both keys are listed, the key is trusted.
    void createElevated()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        Page page(m_plugin);
        QString proposedName;
        // The first handler answers the create dialog and reads its proposed name; the second
        // closes the result box.
        ModalAnswers answers{accept([&](QDialog* dialog) {
                                 proposedName = dialog->findChild<QLineEdit*>()->text();
                                 // The account choice in the create dialog is disabled when
                                 // running elevated.
                                 QVERIFY(!dialog->findChild<QComboBox*>()->isEnabled());
                             }),
                             press(QMessageBox::Close)};
        run(page, "createKeyPair", answers);
        QCOMPARE(proposedName, QStringLiteral("t-kim"));
        QCOMPARE(keys(page), (QStringList{QStringLiteral("t-kim/private"), QStringLiteral("t-kim/public")}));
        QCOMPARE(answers.texts.size(), 1);
        QVERIFY2(answers.texts[0].startsWith(QStringLiteral("Key pair \"t-kim\" created for account \"t.kim\".")),
                 qPrintable(answers.texts[0]));
        QVERIFY(answers.texts[0].contains(QStringLiteral("Trusted on this computer: yes\nFingerprint: ")));
        // A fingerprint shown as "-" would mean none was computed, so the text must carry a real
        // one.
        QVERIFY(!answers.texts[0].contains(QStringLiteral("Fingerprint: -")));
        // Creating while elevated needs no elevated helper program.
        QVERIFY(m_plugins.platform()->callsOf(QStringLiteral("runProgramAsAdmin")).isEmpty());
    }

    // In a user context the public key goes to the personal folder; installing it is asked for.
    void createInUserContext_data()
    {
        QTest::addColumn<bool>("install");
        QTest::newRow("no") << false;
        QTest::newRow("yes") << true;
    }

    void createInUserContext()
    {
        QFETCH(bool, install);
        m_plugins.platform()->setRunningAsAdmin(false);
        Page page(m_plugin);
        // Three windows in turn: the create dialog, the question whether to install the public
        // key, and the result box.
        ModalAnswers answers{accept(), press(install ? QMessageBox::Yes : QMessageBox::No),
                             press(QMessageBox::Close)};
        run(page, "createKeyPair", answers);

        const auto publicKey = LbxUserConfig::personalPublicKeyPath(QStringLiteral("t-kim"));
        QVERIFY(QFile::exists(publicKey));
        // Only the private key is listed, since the public key went to the personal folder and not
        // to the public base folder.
        QCOMPARE(keys(page), QStringList{QStringLiteral("t-kim/private")});
        QVERIFY2(answers.texts.last().contains(QStringLiteral("Trusted on this computer: %1\n")
                                                   .arg(install ? QStringLiteral("yes") : QStringLiteral("no"))),
                 qPrintable(answers.texts.last()));
        const auto elevated = m_plugins.platform()->callsOf(QStringLiteral("runProgramAsAdmin"));
        if (!install) {
            QVERIFY(elevated.isEmpty());
            return;
        }
        QCOMPARE(elevated.size(), 1);
        // The first recorded argument is the program path, the second its argument list naming the
        // key as "name/type" and the personal key file.
        QVERIFY(elevated[0].arguments[0].toString().endsWith(QStringLiteral("corlan-wcli")));
        QCOMPARE(elevated[0].arguments[1].toStringList(),
                 (QStringList{QStringLiteral("keyring"), QStringLiteral("import"), QStringLiteral("t-kim/public"),
                              publicKey}));
    }

    // A login with letters outside ASCII gets a name proposed that the dialog's own check takes.
    void createProposesAValidNameForAnyLogin()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        // Worked case: "jörg.müller" gives "j-rg-m-ller", each non-ASCII letter and the dot
        // turning into a hyphen.
        m_plugins.platform()->setCurrentUser(QStringLiteral("SCHOOL\\j\u00f6rg.m\u00fcller"),
                                             QStringLiteral("J\u00f6rg M\u00fcller"));
        Page page(m_plugin);
        QString proposedName;
        ModalAnswers answers{accept([&](QDialog* dialog) { proposedName = dialog->findChild<QLineEdit*>()->text(); }),
                             press(QMessageBox::Close)};
        run(page, "createKeyPair", answers);
        QCOMPARE(proposedName, QStringLiteral("j-rg-m-ller"));
        QCOMPARE(keys(page), (QStringList{QStringLiteral("j-rg-m-ller/private"), QStringLiteral("j-rg-m-ller/public")}));
    }

    void createRefusesAnInvalidName()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        Page page(m_plugin);
        // A space is not allowed in a key name, so the page answers with an error box and creates
        // nothing.
        ModalAnswers answers{accept([](QDialog* dialog) {
                                 dialog->findChild<QLineEdit*>()->setText(QStringLiteral("my key"));
                             }),
                             press(QMessageBox::Ok)};
        run(page, "createKeyPair", answers);
        QCOMPARE(answers.texts, QStringList{QStringLiteral(
                                    "Invalid key name: only letters, digits, \"-\" and \"_\" are allowed.")});
        QVERIFY(keys(page).isEmpty());
    }

    void missingSelections()
    {
        Page page(m_plugin);
        // Each action with no selection opens one box; since invoke() blocks until its box is
        // closed, the three boxes come one after another.
        ModalAnswers answers{press(QMessageBox::Ok), press(QMessageBox::Ok), press(QMessageBox::Ok)};
        page.invoke("deleteKey");
        page.invoke("exportKey");
        page.invoke("setAccessGroup");
        QTRY_VERIFY(answers.done());
        QCOMPARE(answers.texts, (QStringList{QStringLiteral("Please select a key to delete!"),
                                             QStringLiteral("Please select a key to export!"),
                                             QStringLiteral("Please select a private key first.")}));
    }

    // Import names the key after the file where it can, asks otherwise; a successful deletion
    // shows no box of its own.
    void importAndDelete()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        Page page(m_plugin);
        {
            // The name "teacher" is taken from the file name, so no name is asked for.
            ModalAnswers answers{chooseFile(file(QStringLiteral("teacher_public_key.pem"))), press(QMessageBox::Ok)};
            run(page, "importKey", answers);
            QCOMPARE(answers.texts.size(), 1);
            QVERIFY2(answers.texts[0].startsWith(QStringLiteral("Key \"teacher/public\" has been imported")),
                     qPrintable(answers.texts[0]));
        }
        {
            // key.pem gives no name, so the page asks for one in an input dialog.
            ModalAnswers answers{chooseFile(file(QStringLiteral("key.pem"))), enterText(QStringLiteral("lab")),
                                 press(QMessageBox::Ok)};
            run(page, "importKey", answers);
            QVERIFY2(answers.texts.value(0).startsWith(QStringLiteral("Key \"lab/private\" has been imported")),
                     qPrintable(answers.texts.join(QLatin1Char('|'))));
        }
        QCOMPARE(keys(page), (QStringList{QStringLiteral("lab/private"), QStringLiteral("teacher/public")}));
        // For a look at the page by eye: CORLAN_TEST_PICTURES names a folder for its picture.
        if (const auto pictures = qEnvironmentVariable("CORLAN_TEST_PICTURES"); !pictures.isEmpty()) {
            page->resize(760, 560);
            page->grab().save(pictures + QStringLiteral("/keyring-page.png"));
        }

        select(page, QStringLiteral("lab/private"));
        // Only the confirmation appears; any box after a successful deletion would show up as
        // unexpected in texts.
        ModalAnswers answers{press(QMessageBox::Yes)};
        run(page, "deleteKey", answers);
        QCOMPARE(answers.texts, QStringList{QStringLiteral("Do you really want to delete authentication key \"lab/private\"?")});
        QCOMPARE(keys(page), QStringList{QStringLiteral("teacher/public")});
    }

    void exportKey()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        // The key is imported through the manager before the page exists, so the page lists it
        // when it is built.
        KeyringManager manager;
        QVERIFY(manager.importKey(QStringLiteral("teacher"), QStringLiteral("public"),
                                  file(QStringLiteral("teacher_public_key.pem"))));
        Page page(m_plugin);
        select(page, QStringLiteral("teacher/public"));
        const auto target = file(QStringLiteral("out.pem"));
        // Removing an old file keeps the file dialog from asking about overwriting, which would be
        // an unexpected window.
        QFile::remove(target);
        ModalAnswers answers{chooseFile(target), press(QMessageBox::Ok)};
        run(page, "exportKey", answers);
        QFile exported(target);
        QFile original(file(QStringLiteral("teacher_public_key.pem")));
        QVERIFY(exported.open(QFile::ReadOnly) && original.open(QFile::ReadOnly));
        // The exported file must match the imported one byte for byte.
        QCOMPARE(exported.readAll(), original.readAll());
    }

    // A public key needs no restriction; a private key gets the dialog with the own account only.
    void keyAccess()
    {
        m_plugins.platform()->setRunningAsAdmin(true);
        KeyringManager manager;
        QVERIFY(manager.importKey(QStringLiteral("teacher"), QStringLiteral("public"),
                                  file(QStringLiteral("teacher_public_key.pem"))));
        QVERIFY(manager.importKey(QStringLiteral("teacher"), QStringLiteral("private"), file(QStringLiteral("key.pem"))));
        Page page(m_plugin);

        select(page, QStringLiteral("teacher/public"));
        {
            ModalAnswers answers{press(QMessageBox::Ok)};
            run(page, "setAccessGroup", answers);
            QCOMPARE(answers.texts, QStringList{QStringLiteral(
                                        "Public keys are meant to be copied to the student computers and can be read "
                                        "by everyone - there is nothing to restrict. Select a private key.")});
        }

        select(page, QStringLiteral("teacher/private"));
        QStringList users;
        bool groupChoice = true;
        ModalAnswers answers{accept([&](QDialog* dialog) {
                                 // The first combo box holds the accounts, the second radio button
                                 // the group choice; both are read before accepting.
                                 auto* userBox = dialog->findChildren<QComboBox*>().value(0);
                                 for (int i = 0; i < userBox->count(); ++i) {
                                     users.append(userBox->itemText(i));
                                 }
                                 QVERIFY(!userBox->isEnabled());
                                 groupChoice = dialog->findChildren<QRadioButton*>().value(1)->isEnabled();
                             }),
                             press(QMessageBox::Ok)};
        run(page, "setAccessGroup", answers);
        // Only the current account is offered, marked "(you)".
        QCOMPARE(users, QStringList{QStringLiteral("SCHOOL\\t.kim (you)")});
        QVERIFY(!groupChoice);
        QCOMPARE(answers.texts, QStringList{QStringLiteral(
                                    "On Windows the private key is stored in your user profile and only you can use it.")});
    }
};

// CORLAN_TEST_MAIN supplies main() for this test class.
CORLAN_TEST_MAIN(KeyringConfigurationPageTest)
#include "test_keyringconfigurationpage.moc"
