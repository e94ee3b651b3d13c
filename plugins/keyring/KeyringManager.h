/*
 * Declares the manager behind the "keyring" commands and the key table. A key is addressed by a
 * name and a type, "private" or "public", or as one "name/type" string that splitKey() takes
 * apart. Callers make a manager, run one operation, check the returned bool and then show
 * resultMessage() as information or as an error. The permission constants list the file modes for
 * private keys, private keys shared with a group, public keys and the key owner's folder.
 */
#pragma once

#include <QFileDevice>
#include <QObject>
#include <QString>
#include <QStringList>

namespace crypto
{
class PrivateKey;
class PublicKey;
}

// Creates, imports, exports, deletes and lists the key files of key-file authentication. Holds no
// key material between calls; every operation leaves a text for the user in resultMessage().
class KeyringManager : public QObject
{
    Q_OBJECT
public:
    // Owner read only, with no write bit, so not even the owner can change the key file in place.
    static constexpr QFileDevice::Permissions PrivateKeyPermissions = QFileDevice::ReadOwner | QFileDevice::ReadUser;
    // The private mode plus group read, for a private key that members of one access group must be
    // able to read.
    static constexpr QFileDevice::Permissions SharedPrivateKeyPermissions =
        QFileDevice::ReadOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup;
    // Full read, write and execute for the owner only; group and others get nothing.
    static constexpr QFileDevice::Permissions KeyOwnerFolderPermissions =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
        QFileDevice::WriteUser | QFileDevice::ExeUser;
    // Read for everyone and write for no one.
    static constexpr QFileDevice::Permissions PublicKeyPermissions =
        QFileDevice::ReadOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    // Owner and group read only; unlike the shared private mode, ReadUser is not set.
    static constexpr QFileDevice::Permissions GroupAccessPermissions = QFileDevice::ReadOwner | QFileDevice::ReadGroup;

    explicit KeyringManager(QObject* parent = nullptr);
    ~KeyringManager() override = default;

    bool createKeyPair(const QString& name);
    bool deleteKey(const QString& name, const QString& type);
    // overwriteAllowed comes from the "-f" switch of the export command.
    bool exportKey(const QString& name, const QString& type, const QString& outputFile, bool overwriteAllowed);
    bool importKey(const QString& name, const QString& type, const QString& inputFile);
    bool extractPublicKey(const QString& name);
    bool setAccessGroup(const QString& key, const QString& groupName);
    QString accessGroup(const QString& key);
    bool setKeyAccess(const QString& key, bool shareWithGroup, int ownerUid, const QString& groupName);

    QStringList listKeys();
    QString keyPairId(const QString& key);
    QString keyUsedBy(const QString& key);

    bool checkKey(const QString& name, const QString& type, bool checkReadable);
    QString keyFilePathFromType(const QString& name, const QString& type) const;

    static QString exportedKeyFileName(const QString& name, const QString& type);
    static QString keyNameFromExportedKeyFile(const QString& keyFile);
    static QString detectKeyType(const QString& keyFile);

    // Name and type of "name/type"; the type is empty when there is no slash.
    static QPair<QString, QString> splitKey(const QString& key);

    // The reference stays valid only while the manager lives, so read it before the manager goes
    // out of scope, as report() does.
    const QString& resultMessage() const
    {
        return m_resultMessage;
    }

    // Same spelling as the type part of "name/type", e.g. "teacher/private".
    static QString privateKeyType()
    {
        return QStringLiteral("private");
    }
    static QString publicKeyType()
    {
        return QStringLiteral("public");
    }

private:
    bool checkName(const QString& name);
    QString withPermissionHint(const QString& text) const;

    bool writePrivateKeyFile(const crypto::PrivateKey& key, const QString& fileName);
    bool writePublicKeyFile(const crypto::PublicKey& key, const QString& fileName);
    bool setKeyFilePermissions(const QString& name, const QString& type) const;
    bool setPrivateKeyFilePermissions(const QString& fileName) const;
    // The mode a private key file is written with in this context.
    static QFileDevice::Permissions privateKeyFilePermissions();
    static bool setPublicKeyFilePermissions(const QString& fileName);

    const QString m_keyFileTypePrivate;
    const QString m_keyFileTypePublic;
    const QString m_checkPermissions;
    const QString m_invalidKeyName;
    const QString m_invalidKeyType;
    const QString m_keyDoesNotExist;
    const QString m_keysAlreadyExists;

    // Holds the text for the user from the most recent operation.
    QString m_resultMessage;
};
