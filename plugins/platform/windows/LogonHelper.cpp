#include "CorlanCore.h"
#include "LogonHelper.h"
#include "PersistentLogonCredentials.h"
#include "ServiceDataManager.h"
#include "standin/Sessions.h"

LogonHelper::LogonHelper(PlatformUserFunctions& userFunctions) :
    m_userFunctions(userFunctions)
{
    // Programs without a core (a test of the platform alone) have no pending logon.
    if (auto* core = CorlanCore::instance()) {
        connect(core, &CorlanCore::applicationLoaded, this, &LogonHelper::checkPendingLogonTasks);
    }
}

bool LogonHelper::prepare(const QString& username, const Password& password)
{
    if (m_userFunctions.isAnyUserLoggedOn()) {
        vInfo() << "Skipping user logon as a user is already logged on";
        return false;
    }
    // The stand-in notes the request (the password only as its hash), so it can be followed
    // where no service keeps the credentials.
    standin::sessions::prepareLogon(username, password.toByteArray());
    return PersistentLogonCredentials::write(username, password);
}

void LogonHelper::checkPendingLogonTasks()
{
    auto* core = CorlanCore::instance();
    if (core == nullptr || core->component() != CorlanCore::Component::Server ||
        ServiceDataManager::token().isEmpty()) {
        return;
    }
    if (m_userFunctions.isAnyUserLoggedOn()) {
        return;
    }

    vDebug() << "Reading logon credentials";

    QString username;
    Password password;
    if (PersistentLogonCredentials::read(&username, &password)) {
        PersistentLogonCredentials::clear();
        m_userFunctions.performLogon(username, password);
    }
}
