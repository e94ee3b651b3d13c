/*
 * Implements the plugin by delegating every scripting call to its single TestPlatformScript and
 * handing out its function-set members by reference. The constructor seeds fixed answers from the
 * environment. feedStandardInput and trapShortcut push test input into whichever readers and
 * trappers the script currently holds.
 */
#include <QJsonDocument>
#include <QJsonObject>

#include "TestPlatformPlugin.h"

TestPlatformPlugin::TestPlatformPlugin(QObject* parent) :
    QObject(parent)
{
    // A program a test runs as a child process cannot be scripted through this object: the test
    // hands it fixed answers in the environment instead.
    const auto answers = QJsonDocument::fromJson(qgetenv(TestPlatform::AnswersVariable)).object();
    // Each top-level key becomes a fixed answer for that operation name. If the variable is unset
    // or is not a JSON object, object() is empty and nothing is seeded. Only plain answers can be
    // given this way, not keyed or queued ones.
    for (auto it = answers.constBegin(); it != answers.constEnd(); ++it) {
        m_script.setAnswer(it.key(), it.value().toVariant());
    }
}

Plugin::Uid TestPlatformPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("{5d8a7c1e-3b4f-4e92-9c0a-6f1e2d3b4a51}"));
}

QVersionNumber TestPlatformPlugin::version() const
{
    return QVersionNumber(1, 0);
}

QString TestPlatformPlugin::name() const
{
    return QStringLiteral("TestPlatform");
}

QString TestPlatformPlugin::description() const
{
    return tr("Scripted platform that records every call, for tests");
}

QString TestPlatformPlugin::vendor() const
{
    return QStringLiteral("Corlan");
}

QString TestPlatformPlugin::copyright() const
{
    return QStringLiteral("Corlan developers");
}

Plugin::Flags TestPlatformPlugin::flags() const
{
    return Plugin::ProvidesDefaultImplementation;
}

PlatformCoreFunctions& TestPlatformPlugin::coreFunctions()
{
    // Each accessor returns the same member every time, so a function set's identity is stable for
    // the plugin's whole life.
    return m_coreFunctions;
}

PlatformFilesystemFunctions& TestPlatformPlugin::filesystemFunctions()
{
    return m_filesystemFunctions;
}

PlatformInputDeviceFunctions& TestPlatformPlugin::inputDeviceFunctions()
{
    return m_inputDeviceFunctions;
}

PlatformNetworkFunctions& TestPlatformPlugin::networkFunctions()
{
    return m_networkFunctions;
}

PlatformServiceFunctions& TestPlatformPlugin::serviceFunctions()
{
    return m_serviceFunctions;
}

PlatformSessionFunctions& TestPlatformPlugin::sessionFunctions()
{
    return m_sessionFunctions;
}

PlatformUserFunctions& TestPlatformPlugin::userFunctions()
{
    return m_userFunctions;
}

void TestPlatformPlugin::setAnswer(const QString& operation, const QVariant& answer)
{
    m_script.setAnswer(operation, answer);
}

void TestPlatformPlugin::setAnswerFor(const QString& operation, const QVariant& firstArgument, const QVariant& answer)
{
    m_script.setAnswerFor(operation, firstArgument, answer);
}

void TestPlatformPlugin::queueAnswers(const QString& operation, const QVariantList& answers)
{
    m_script.queueAnswers(operation, answers);
}

void TestPlatformPlugin::addAccount(const QString& username, const crypto::SecureArray& password)
{
    m_script.addAccount(username, password);
}

QList<TestPlatformCall> TestPlatformPlugin::calls() const
{
    // A copy taken under the script's lock, so calls made afterwards do not change the returned
    // list.
    return m_script.calls();
}

void TestPlatformPlugin::clearCalls()
{
    m_script.clearCalls();
}

// Also drops the answers seeded from the environment in the constructor, since they were stored as
// ordinary answers. Registered readers and trappers stay.
void TestPlatformPlugin::reset()
{
    m_script.reset();
}

void TestPlatformPlugin::feedStandardInput(const QString& line)
{
    // The script returns a copy of its living readers and releases its lock before this loop. A
    // slot that calls back into the script therefore does not block on the mutex.
    for (auto* reader : m_script.standardInputReaders()) {
        Q_EMIT reader->lineRead(line);
    }
}

void TestPlatformPlugin::trapShortcut(KeyboardShortcutTrapper::Shortcut shortcut)
{
    for (auto* trapper : m_script.keyboardShortcutTrappers()) {
        // A trapper that is not enabled gets nothing, and every enabled one gets the same
        // shortcut.
        if (trapper->isEnabled()) {
            Q_EMIT trapper->shortcutTrapped(shortcut);
        }
    }
}
