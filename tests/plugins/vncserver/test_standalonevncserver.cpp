/*
 * Tests the standalone VNC server plug-in, which takes its port and password from the
 * StandaloneVncServer section of the core's configuration. initTestCase loads the plug-in folder,
 * creates the core and keeps the plug-in object under both of its interfaces. cleanup removes both
 * keys after each case, so every case starts from defaults. Cases check the description, how the
 * port and password are read, and the upgrade that encrypts passwords stored in plain text by
 * version 1.0. They also check that runServer lasts until its thread's event loop is quit, and
 * that the settings widget writes straight into the configuration.
 */
#include <QLineEdit>
#include <QSpinBox>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "ConfigurationPassword.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "VncServerPluginFolder.h"

namespace
{
const QString section = QStringLiteral("StandaloneVncServer");
}

class StandaloneVncServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<VncServerPluginFolder>(QStringLiteral("standalone-vnc-server"));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("StandaloneVncServerTest"));
        m_object = VncServerPluginFolder::find<QObject>(QStringLiteral("StandaloneVncServer"));
        QVERIFY(m_object);
        m_plugin = qobject_cast<PluginInterface*>(m_object);
        m_vncServer = qobject_cast<VncServerPluginInterface*>(m_object);
    }

    void cleanup()
    {
        // Without this removal, a value set by one row would change the "default" row of the next
        // case.
        configuration().removeValue(QStringLiteral("ServerPort"), section);
        configuration().removeValue(QStringLiteral("Password"), section);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void describesItself()
    {
        QCOMPARE(m_plugin->uid(), QUuid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b")));
        QCOMPARE(m_plugin->version(), QVersionNumber(1, 1));
        QCOMPARE(m_plugin->name(), QStringLiteral("StandaloneVncServer"));
        QCOMPARE(m_plugin->flags(), Plugin::Flags(Plugin::NoFlags));
        QVERIFY(m_vncServer->supportedSessionTypes().isEmpty());
    }

    void namesTheConfiguredServer_data()
    {
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<int>("expectedPort");

        QTest::newRow("default") << QVariant() << 5900;
        QTest::newRow("configured") << QVariant(5901) << 5901;
        // The configured value is returned as is, even though the widget's spin box only offers
        // 1024 to 65535.
        QTest::newRow("outside the widget's range") << QVariant(80) << 80;
    }

    void namesTheConfiguredServer()
    {
        QFETCH(QVariant, port);
        QFETCH(int, expectedPort);

        // An invalid QVariant row writes nothing, so the default of 5900 applies.
        if (port.isValid()) {
            configuration().setValue(QStringLiteral("ServerPort"), port, section);
        }
        QCOMPARE(m_vncServer->configuredServerPort(), expectedPort);

        // No password: the server program uses its own.
        QVERIFY(m_vncServer->configuredPassword().isEmpty());

        const auto password = Configuration::Password::fromPlainText(crypto::SecureArray("vnc-pass"));
        QVERIFY(password);
        // The password is stored in its encrypted form, and configuredPassword hands back the
        // plain text.
        configuration().setValue(QStringLiteral("Password"), password->encrypted(), section);
        QCOMPARE(m_vncServer->configuredPassword(), crypto::SecureArray("vnc-pass"));
    }

    void upgradeEncryptsPlainPasswords_data()
    {
        QTest::addColumn<QVersionNumber>("oldVersion");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("encrypted");

        // From 1.0, 63- and 6-character values are encrypted but a 64-character one is left alone;
        // from 1.1 onwards nothing is touched.
        QTest::newRow("63 characters from 1.0") << QVersionNumber(1, 0) << QString(63, QLatin1Char('p')) << true;
        QTest::newRow("short from 1.0") << QVersionNumber(1, 0) << QStringLiteral("secret") << true;
        QTest::newRow("64 characters from 1.0") << QVersionNumber(1, 0) << QString(64, QLatin1Char('p')) << false;
        QTest::newRow("short from 1.1") << QVersionNumber(1, 1) << QStringLiteral("secret") << false;
        QTest::newRow("short from 2.0") << QVersionNumber(2, 0) << QStringLiteral("secret") << false;
    }

    void upgradeEncryptsPlainPasswords()
    {
        QFETCH(QVersionNumber, oldVersion);
        QFETCH(QString, stored);
        QFETCH(bool, encrypted);

        configuration().setValue(QStringLiteral("Password"), stored, section);
        m_plugin->upgrade(oldVersion);

        const auto nowStored = configuration().value(QStringLiteral("Password"), section).toString();
        if (encrypted) {
            // An encrypted entry changes the stored text yet still yields the original password.
            QVERIFY(nowStored != stored);
            QCOMPARE(m_vncServer->configuredPassword(), crypto::SecureArray(stored.toUtf8()));
        } else {
            QCOMPARE(nowStored, stored);
        }
    }

    void runsUntilItsThreadIsToldToQuit()
    {
        std::atomic_bool result{false};
        std::unique_ptr<QThread> thread(
            QThread::create([this, &result]() { result = m_vncServer->runServer(0, crypto::SecureArray()); }));
        thread->start();
        // After 100 ms the thread is still running, so runServer has not returned on its own.
        QVERIFY(!thread->wait(100));

        // quit ends the thread's event loop, which runServer must return from with true.
        thread->quit();
        QVERIFY(thread->wait(10000));
        QVERIFY(result);
    }

    void settingsWidgetEditsTheConfiguration()
    {
        configuration().setValue(QStringLiteral("ServerPort"), 5905, section);
        std::unique_ptr<QWidget> widget(m_vncServer->createConfigurationWidget());
        QVERIFY(widget);

        auto* port = widget->findChild<QSpinBox*>(QStringLiteral("serverPort"));
        auto* password = widget->findChild<QLineEdit*>(QStringLiteral("password"));
        QVERIFY(port && password);
        QCOMPARE(port->minimum(), 1024);
        QCOMPARE(port->maximum(), 65535);
        QCOMPARE(port->value(), 5905);
        QCOMPARE(password->echoMode(), QLineEdit::Password);

        // Changes reach the configuration at once, with no separate apply step, as the immediate
        // reads below show.
        port->setValue(6000);
        QCOMPARE(m_vncServer->configuredServerPort(), 6000);
        password->setText(QStringLiteral("typed"));
        QCOMPARE(m_vncServer->configuredPassword(), crypto::SecureArray("typed"));
    }

private:
    Configuration::Object& configuration()
    {
        // The core owns the configuration; this is only valid between initTestCase and
        // cleanupTestCase.
        return *m_core->configuration();
    }

    std::unique_ptr<VncServerPluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    QObject* m_object{nullptr};
    PluginInterface* m_plugin{nullptr};
    VncServerPluginInterface* m_vncServer{nullptr};
};

CORLAN_TEST_MAIN(StandaloneVncServerTest)

#include "test_standalonevncserver.moc"
