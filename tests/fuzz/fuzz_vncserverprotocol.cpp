// Plays arbitrary bytes as a master connecting to the server: version, security type, the choice
// of method and user name, and method messages.

#include <QCoreApplication>

#include "FuzzSocket.h"
#include "VariantArrayMessage.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

namespace
{
void discardMessages(QtMsgType, const QMessageLogContext&, const QString&)
{
}

// Key file and token only: the logon method would make its key pair for seconds on first use.
class FuzzServerProtocol : public VncServerProtocol
{
public:
    using VncServerProtocol::VncServerProtocol;

protected:
    AuthTypes supportedAuthTypes() const override
    {
        return {RfbCorlanAuth::Type::KeyFile, RfbCorlanAuth::Type::Token};
    }

    void processAuthenticationMessage(VariantArrayMessage& message) override
    {
        if (client()->authState() == VncServerClient::AuthState::Init) {
            client()->setAuthState(VncServerClient::AuthState::Token);
            return;
        }
        const auto first = message.read();
        message.read();
        client()->setAuthState(first.toByteArray().startsWith('y') ? VncServerClient::AuthState::Successful
                                                                    : VncServerClient::AuthState::Failed);
    }

    void performAccessControl() override
    {
        client()->setAccessControlState(VncServerClient::AccessControlState::Successful);
    }
};
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(discardMessages);
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSocket socket(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    VncServerClient client;
    FuzzServerProtocol protocol(&socket, &client);
    protocol.setServerInitMessage(QByteArray(24, 0));

    protocol.start();
    // The owner calls read() again whenever data arrives; here all of it is there from the start.
    for (int step = 0; step < 32 && socket.isOpen(); ++step) {
        protocol.read();
    }

    return 0;
}
