#pragma once

#include <QObject>

#include "PlatformUserFunctions.h"

// Logging a user on crosses a server restart: the request stores the credentials with the
// service and logs the session off; the next server the service starts in that session finds
// them when its event loop starts and types them into the logon screen.
class LogonHelper : public QObject
{
    Q_OBJECT
public:
    using Password = PlatformUserFunctions::Password;

    // Asks the user functions that hold it who is logged on and has them type the credentials.
    explicit LogonHelper(PlatformUserFunctions& userFunctions);

    // Stores the credentials unless somebody is logged on; whether they were stored.
    bool prepare(const QString& username, const Password& password);

    // In a server started by the service with nobody logged on: reads the stored credentials,
    // clears them and types them in.
    void checkPendingLogonTasks();

private:
    PlatformUserFunctions& m_userFunctions;
};
