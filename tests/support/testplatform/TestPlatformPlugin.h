/*
 * Declares the plugin object that is at once a generic plugin, a platform plugin and the
 * TestPlatform control surface for tests. It owns one script and one instance of each function
 * set, all built around that script.
 */
#pragma once

#include "PlatformPluginInterface.h"
#include "PluginInterface.h"
#include "TestPlatform.h"
#include "TestPlatformFunctions.h"
#include "TestPlatformScript.h"

// A platform for tests: records every call and answers from the script tests set through the
// TestPlatform interface.
class TestPlatformPlugin : public QObject, PluginInterface, PlatformPluginInterface, TestPlatform
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.TestPlatform")
    Q_INTERFACES(PluginInterface PlatformPluginInterface TestPlatform)
public:
    explicit TestPlatformPlugin(QObject* parent = nullptr);

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    Plugin::Flags flags() const override;

    // These return the members declared below, never new objects.
    PlatformCoreFunctions& coreFunctions() override;
    PlatformFilesystemFunctions& filesystemFunctions() override;
    PlatformInputDeviceFunctions& inputDeviceFunctions() override;
    PlatformNetworkFunctions& networkFunctions() override;
    PlatformServiceFunctions& serviceFunctions() override;
    PlatformSessionFunctions& sessionFunctions() override;
    PlatformUserFunctions& userFunctions() override;

    // The TestPlatform methods below forward to m_script, whose own methods take its mutex.
    void setAnswer(const QString& operation, const QVariant& answer) override;
    void setAnswerFor(const QString& operation, const QVariant& firstArgument, const QVariant& answer) override;
    void queueAnswers(const QString& operation, const QVariantList& answers) override;
    void addAccount(const QString& username, const crypto::SecureArray& password) override;
    QList<TestPlatformCall> calls() const override;
    void clearCalls() override;
    void reset() override;
    void feedStandardInput(const QString& line) override;
    void trapShortcut(KeyboardShortcutTrapper::Shortcut shortcut) override;

private:
    // Members are built in declaration order and destroyed in reverse. Declaring the script first
    // means each set's reference binds to a script that is constructed before it and outlives it.
    // Moving this line below the sets would break that.
    TestPlatformScript m_script;
    TestCoreFunctions m_coreFunctions{m_script};
    TestFilesystemFunctions m_filesystemFunctions{m_script};
    TestInputDeviceFunctions m_inputDeviceFunctions{m_script};
    TestNetworkFunctions m_networkFunctions{m_script};
    TestServiceFunctions m_serviceFunctions{m_script};
    TestSessionFunctions m_sessionFunctions{m_script};
    TestUserFunctions m_userFunctions{m_script};
};
