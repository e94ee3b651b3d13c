#pragma once

#include <QUuid>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"

// The settings of a real corlan-server in a bench: key-file authentication with the test key pairs,
// the standalone VNC server plug-in reaching the bench's own screen at vncPort, connections from
// this machine only. The caller adds what its bench needs and stores them.
inline void setBenchServerSettings(CorlanConfiguration& configuration, quint16 serverPort, quint16 workerManagerPort,
                                   int vncPort)
{
    static const QUuid standaloneVncServerUid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
    configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
    configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
    configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
    configuration.setVncServerPlugin(standaloneVncServerUid);
    configuration.setCorlanServerPort(serverPort);
    configuration.setFeatureWorkerManagerPort(workerManagerPort);
    configuration.setLocalConnectOnly(true);
    configuration.setValue(QStringLiteral("ServerPort"), vncPort, QStringLiteral("StandaloneVncServer"));
}
