#pragma once

#include <QUuid>

#include <functional>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"

namespace CoreTestSupport
{

// What a real corlan-server of a test and the programs that reach it share: key-file
// authentication with the test's key pairs, the offscreen VNC server, ports of the test's own and
// connections from this machine only. The change adds what the test needs on top.
inline void storeServerProgramConfiguration(quint16 serverPort, quint16 vncServerPort, quint16 workerManagerPort,
                                            const std::function<void(CorlanConfiguration&)>& change = {})
{
    static const QUuid offscreenVncServerUid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));

    storeConfiguration([&](CorlanConfiguration& configuration) {
        configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
        configuration.setPrivateKeyBaseDir(privateKeyBaseDir());
        configuration.setPublicKeyBaseDir(publicKeyBaseDir());
        configuration.setVncServerPlugin(offscreenVncServerUid);
        configuration.setCorlanServerPort(serverPort);
        configuration.setVncServerPort(vncServerPort);
        configuration.setFeatureWorkerManagerPort(workerManagerPort);
        configuration.setLocalConnectOnly(true);
        if (change) {
            change(configuration);
        }
    });
}

}
