#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include "KeyboardShortcutTrapper.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"

// One call the test platform received: the operation's name as declared in its function set and
// the arguments as QVariants. Flags are recorded as int, objects as QObject*, files and screens by
// name, passwords as QByteArray.
struct TestPlatformCall
{
    QString operation;
    QVariantList arguments;

    bool operator==(const TestPlatformCall& other) const
    {
        return operation == other.operation && arguments == other.arguments;
    }
};

// The script and the call record of the test platform plug-in ("test-platform" in the test
// plug-in folder). Its plug-in object implements this interface next to PluginInterface and
// PlatformPluginInterface, so a test reaches it by qobject_cast on the object, whether the test
// loaded the plug-in itself or a plug-in manager did.
//
// Every operation of the seven function sets is recorded. Its answer is, in this order: the next
// of the answers queued for the operation; the answer set for calls whose first argument equals a
// key; the operation's fixed answer; the platform's default (a console session 1 of "testuser"
// with no groups, no administrator rights, ping Undetermined, actions succeeding). authenticate
// without any of these checks the accounts added with addAccount.
class TestPlatform
{
public:
    // A JSON object of operation names and fixed answers, read when the plug-in is created.
    static constexpr auto AnswersVariable = "CORLAN_TEST_PLATFORM_ANSWERS";

    virtual void setAnswer(const QString& operation, const QVariant& answer) = 0;
    virtual void setAnswerFor(const QString& operation, const QVariant& firstArgument, const QVariant& answer) = 0;
    virtual void queueAnswers(const QString& operation, const QVariantList& answers) = 0;
    virtual void addAccount(const QString& username, const crypto::SecureArray& password) = 0;

    virtual QList<TestPlatformCall> calls() const = 0;
    virtual void clearCalls() = 0;
    // Forgets the script, the accounts and the calls.
    virtual void reset() = 0;

    // Emits lineRead on every standard input reader the platform created that still exists.
    virtual void feedStandardInput(const QString& line) = 0;
    // Emits shortcutTrapped on every enabled keyboard shortcut trapper that still exists.
    virtual void trapShortcut(KeyboardShortcutTrapper::Shortcut shortcut) = 0;

    QList<TestPlatformCall> callsOf(const QString& operation) const
    {
        QList<TestPlatformCall> matching;
        for (const auto& call : calls()) {
            if (call.operation == operation) {
                matching.append(call);
            }
        }
        return matching;
    }

    QStringList operations() const
    {
        QStringList names;
        for (const auto& call : calls()) {
            names.append(call.operation);
        }
        return names;
    }

    void setCurrentUser(const QString& loginName, const QString& fullName)
    {
        setAnswerFor(QStringLiteral("currentUser"), QVariant::fromValue(PlatformUserFunctions::UserProperty::LoginName), loginName);
        setAnswerFor(QStringLiteral("currentUser"), QVariant::fromValue(PlatformUserFunctions::UserProperty::FullName), fullName);
    }

    void setGroupsOfUser(const QString& username, const QStringList& groups)
    {
        setAnswerFor(QStringLiteral("groupsOfUser"), username, groups);
    }

    void setSession(const PlatformSessionFunctions::SessionInfo& session)
    {
        setAnswer(QStringLiteral("currentSessionId"), session.id);
        setAnswer(QStringLiteral("currentSessionUptime"), session.uptime);
        setAnswer(QStringLiteral("currentSessionClientAddress"), session.clientAddress);
        setAnswer(QStringLiteral("currentSessionClientName"), session.clientName);
        setAnswer(QStringLiteral("currentSessionHostName"), session.hostName);
    }

    void setPingResult(const QString& host, PlatformNetworkFunctions::PingResult result)
    {
        setAnswerFor(QStringLiteral("ping"), host, QVariant::fromValue(result));
    }

    void setRunningAsAdmin(bool admin)
    {
        setAnswer(QStringLiteral("isRunningAsAdmin"), admin);
    }

    // The folder the test plug-ins are built into and the file of this plug-in in it.
    static QString pluginDirectory();
    static QString pluginFilePath();
    // The plug-in object, loading the file on first use: the same object a plug-in manager
    // finds in pluginDirectory(). Null when the file cannot be loaded.
    static QObject* pluginObject();
    static TestPlatform* instance();
};

#define TestPlatform_iid "Corlan.Tests.TestPlatform"

Q_DECLARE_INTERFACE(TestPlatform, TestPlatform_iid)
