#pragma once

#include <QString>

#include "PlatformUserFunctions.h"

// The credentials of a pending logon, kept in the service's data store from the logon request
// until the next server of the service reads them: the user name and the password encrypted
// for configuration passwords, as two text values.
class PersistentLogonCredentials
{
public:
    using Password = PlatformUserFunctions::Password;

    // False, with a log line, when the store does not hold a complete record or its password does
    // not decrypt.
    static bool read(QString* username, Password* password);
    static bool write(const QString& username, const Password& password);
    // Empties the store, so the record is typed only once.
    static bool clear();
};
