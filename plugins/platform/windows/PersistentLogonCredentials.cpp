/*
 * Stores, reads and empties the pending logon record in the service data store under this
 * process's token. Write packs the user name and the encrypted password as two stream values; read
 * unpacks them in that order and decrypts the password; clear overwrites the record with empty
 * data.
 */
#include <QBuffer>

#include "CorlanCore.h"
#include "CryptoCore.h"
#include "PersistentLogonCredentials.h"
#include "ServiceDataManager.h"
#include "VariantStream.h"

bool PersistentLogonCredentials::read(QString* username, Password* password)
{
    if (username == nullptr || password == nullptr) {
        vCritical() << "Invalid input pointers";
        return false;
    }

    // An unreachable store and an empty record both give empty data here.
    const auto data = ServiceDataManager::read(ServiceDataManager::token());
    if (data.isEmpty()) {
        vCritical() << "Empty data";
        return false;
    }

    QBuffer buffer;
    buffer.setData(data.toByteArray());
    if (!buffer.open(QBuffer::ReadOnly)) {
        vCritical() << "Failed to open buffer";
        return false;
    }

    VariantStream stream(&buffer);
    *username = stream.read().toString();
    // An empty password stands for one that did not decrypt: nobody is logged on with it.
    bool decrypted = false;
    *password = CorlanCore::instance()->cryptoCore()->decryptPassword(stream.read().toString(), &decrypted);
    // The user name is already set at this point, but the password is cleared, so the caller never
    // gets ciphertext in its place.
    if (!decrypted) {
        vCritical() << "Failed to decrypt password";
        password->clear();
        return false;
    }

    // A record with an empty name or password counts as none, although both out parameters have
    // been set.
    return !username->isEmpty() && !password->isEmpty();
}

bool PersistentLogonCredentials::write(const QString& username, const Password& password)
{
    QBuffer buffer;
    if (!buffer.open(QBuffer::WriteOnly)) {
        vCritical() << "Failed to open buffer";
        return false;
    }

    VariantStream stream(&buffer);
    stream.write(username);
    stream.write(CorlanCore::instance()->cryptoCore()->encryptPassword(password));

    if (!ServiceDataManager::write(ServiceDataManager::token(), buffer.data())) {
        vCritical() << "Failed to write persistent service data";
        return false;
    }
    return true;
}

bool PersistentLogonCredentials::clear()
{
    return ServiceDataManager::write(ServiceDataManager::token(), {});
}
