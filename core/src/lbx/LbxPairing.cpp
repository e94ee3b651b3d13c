#include <QDir>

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
