/*
 * Runs the keyring configuration page end to end, with the platform and keyring plugins copied
 * into a private plugin folder and a shell script named pkexec placed first on PATH. initTestCase
 * sets up the folders and environment before it creates the configurator core. The single case
 * then loads the page from the copied plugin and answers each modal dialog from a timer. It
 * triggers key creation and checks three things: the last message box text, the public key at the
 * core's path for the entered name, and the command-line key list.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPluginLoader>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "LbxUserConfig.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// A teacher without administrator rights creates a key pair on the page and installs its public
// key: the page runs the windowed command-line program elevated through the real platform and the
// stand-in, and the key then sits in the machine-wide folder. The elevation prompt (pkexec) is a
// script that runs the program as it is.
class KeyringElevationTest : public QObject
{
    Q_OBJECT
private:
    // Folder named by CORLAN_PLUGIN_DIR; it holds copies of the two plugins taken from the build's
    // plugins folder.
    QTemporaryDir m_plugins;
    // Folder put at the front of PATH so its pkexec script is found first; it also holds the file
    // that collects the elevated program's output.
    QTemporaryDir m_bin;
    QScopedPointer<CorlanCore> m_core;

    QString elevatedOutput() const
    {
        return m_bin.filePath(QStringLiteral("elevated-output"));
    }

    static bool copyPlugin(const QString& name, const QString& folder)
    {
        // Plugins are looked up in ../plugins relative to the test binary's folder; QFile::copy
        // fails when the target exists, which the fresh temporary folder avoids.
        const QString source = QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins/") + name;
        return QFile::copy(source, folder + QLatin1Char('/') + name);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(copyPlugin(QStringLiteral("win32-platform.so"), m_plugins.path()));
        QVERIFY(copyPlugin(QStringLiteral("keyring.so"), m_plugins.path()));
        // Both variables are set before the core is created at the end of this method.
        qputenv("CORLAN_PLUGIN_DIR", m_plugins.path().toLocal8Bit());
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "0");

        QFile elevator(m_bin.filePath(QStringLiteral("pkexec")));
        QVERIFY(elevator.open(QFile::WriteOnly));
        // What the elevated program says goes to a file, for the failure message of the case.
        elevator.write("#!/bin/sh\nexec \"$@\" >>'" + QFile::encodeName(elevatedOutput()) + "' 2>&1\n");
        elevator.close();
        // Owner read, write and execute, so the script can be run by name through PATH.
        QVERIFY(elevator.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Prepended with the POSIX colon separator so this folder wins over the rest of PATH.
        qputenv("PATH", (m_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());

        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                    QStringLiteral("KeyringElevationTest")));
        // The case needs a user context and stops here without one.
        QVERIFY(LbxUserConfig::isUserContext());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void installThroughTheElevatedProgram()
    {
        QPluginLoader loader(m_plugins.filePath(QStringLiteral("keyring.so")));
        auto* plugin = qobject_cast<ConfigurationPagePluginInterface*>(loader.instance());
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        std::unique_ptr<ConfigurationPage> page(plugin->createConfigurationPage());
        page->initWidgets();

        QString name;
        QStringList texts;
        QTimer answers;
        QPointer<QWidget> last;
        // Polls for a new visible modal widget; last keeps the one already answered so each dialog
        // is handled once. A message box has its text recorded, and the first existing button of
        // Yes, Close and Ok is clicked. Any other dialog is taken as the name prompt: its line
        // edit text is kept as the key name before OK is clicked.
        connect(&answers, &QTimer::timeout, this, [&]() {
            auto* widget = QApplication::activeModalWidget();
            if (widget == nullptr || widget == last || !widget->isVisible()) {
                return;
            }
            last = widget;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                texts.append(box->text());
                // An error box has only OK: answer it too, so the case fails with its text.
                auto* button = box->button(QMessageBox::Yes);
                if (button == nullptr) {
                    button = box->button(QMessageBox::Close);
                }
                if (button == nullptr) {
                    button = box->button(QMessageBox::Ok);
                }
                button->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
                name = dialog->findChild<QLineEdit*>()->text();
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            }
        });
        answers.start(10);
        QVERIFY(QMetaObject::invokeMethod(page.get(), "createKeyPair"));
        // Waits up to two minutes until at least two message boxes were answered and no modal
        // widget is left.
        QTRY_VERIFY_WITH_TIMEOUT(texts.size() >= 2 && QApplication::activeModalWidget() == nullptr, 120000);

        QVERIFY(!name.isEmpty());
        QFile output(elevatedOutput());
        // The open result is unchecked: if the script never ran, readAll gives empty text and only
        // the failure message changes.
        output.open(QFile::ReadOnly);
        QVERIFY2(texts.last().contains(QStringLiteral("Trusted on this computer: yes\n")),
                 qPrintable(texts.join(QLatin1Char('|')) + QStringLiteral("\nElevated program: ") +
                            QString::fromLocal8Bit(output.readAll())));
        // The public key must exist at the core's public key path for the entered name.
        const auto publicKey = m_core->filesystem()->publicKeyPath(name);
        QVERIFY2(QFile::exists(publicKey), qPrintable(publicKey));

        const auto list = TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("keyring"), QStringLiteral("list")});
        QVERIFY(list.finished);
        // The CLI prints one name/type entry per line; the new key must appear with type public.
        QVERIFY2(list.output.split(QLatin1Char('\n')).contains(name + QStringLiteral("/public")), qPrintable(list.output));
    }
};

CORLAN_TEST_MAIN(KeyringElevationTest)
#include "test_keyringelevation.moc"
