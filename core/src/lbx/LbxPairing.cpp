#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "LbxPairing.h"

namespace
{

bool loadKey(const QString& name)
{
    auto* core = CorlanCore::instance();
    if (!CorlanCore::isAuthenticationKeyNameValid(name) ||
        !core->credentials()->loadPrivateKey(core->filesystem()->privateKeyPath(name))) {
        return false;
    }

    core->credentials()->setAuthenticationKeyName(name);
    return true;
}

}

bool LbxPairing::loadTeacherKey()
{
    auto* core = CorlanCore::instance();
    if (core->credentials()->hasCredentials(AuthenticationCredentials::Type::PrivateKey)) {
        return true;
    }

    const auto keyName = qEnvironmentVariable("CORLAN_AUTH_KEY_NAME");
    if (!keyName.isEmpty()) {
        return loadKey(keyName);
    }

    const QDir privateKeyBaseDir(core->filesystem()->expandPath(core->configuration()->privateKeyBaseDir()));
    const auto keyNames = privateKeyBaseDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const auto& name : keyNames) {
        if (loadKey(name)) {
            return true;
        }
    }

    return false;
}

bool LbxPairing::hasTrustedKeys()
{
    const auto* core = CorlanCore::instance();
    const auto* filesystem = core->filesystem();
    const QDir publicKeyBaseDir(filesystem->expandPath(core->configuration()->publicKeyBaseDir()));
    const auto keyNames = publicKeyBaseDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);

    return std::any_of(keyNames.cbegin(), keyNames.cend(), [filesystem](const QString& name) {
        // A folder whose name is no key name cannot hold a usable key.
        return CorlanCore::isAuthenticationKeyNameValid(name) && QFileInfo(filesystem->publicKeyPath(name)).isFile();
    });
}
