/*
 * Lays a broadcast stream over a computer's VNC view for as long as the view exists. The
 * constructor makes a random token and asks the plug-in for a server that admits it. It repeats
 * that request on a timer, then points an embedded client at the computer's demo port plus that
 * host's offset. The client's stream state alone decides whether the overlay is visible. The
 * destructor stops the renewals before asking for the server to stop, so no renewal request can
 * follow the stop request.
 */
#include "LbxRemoteStreamView.h"

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoClient.h"
#include "DemoView.h"
#include "DemoFeaturePlugin.h"
#include "HostAddress.h"
#include "LbxDemoCrypto.h"

namespace
{

QByteArray makeToken()
{
    // The random bytes are written as hex, so the token text is twice TokenBytes long: 32 bytes
    // give 64 characters.
    return LbxDemoCrypto::randomBytes(LbxRemoteStreamView::TokenBytes).toHex();
}

}

LbxRemoteStreamView::LbxRemoteStreamView(DemoFeaturePlugin* plugin, const ComputerControlInterface::Pointer& computer,
                                         QWidget* parent) :
    QWidget(parent),
    m_plugin(plugin),
    m_computer(computer),
    m_token(makeToken())
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();

    // The first request goes out at once, since the timer's first tick only comes RenewalInterval
    // milliseconds later.
    requestServer(true);
    m_renewalTimer.setInterval(RenewalInterval);
    connect(&m_renewalTimer, &QTimer::timeout, this, [this]() { requestServer(true); });
    m_renewalTimer.start();

    const auto hostAddress = m_computer->computer().hostAddress();
    m_port = CorlanCore::instance()->configuration()->demoServerPort() + DemoFeaturePlugin::portOffsetOf(hostAddress);
    m_host = HostAddress::parseHost(hostAddress);

    m_client = new DemoClient(m_host, m_port, m_token, this);
    connect(m_client, &DemoClient::streamActiveChanged, this, &LbxRemoteStreamView::handleStreamActiveChanged);
}

LbxRemoteStreamView::~LbxRemoteStreamView()
{
    m_renewalTimer.stop();
    requestServer(false);
}

void LbxRemoteStreamView::setViewArea(const QRect& target, const QRect& source)
{
    setGeometry(target);
    m_client->setViewport(source);
}

void LbxRemoteStreamView::setCursorVisible(bool visible)
{
    m_client->setCursorVisible(visible);
}

void LbxRemoteStreamView::requestServer(bool start)
{
    // Without a plug-in, no server is ever requested or stopped, though the client is still
    // created and still tries the port.
    if (m_plugin != nullptr) {
        m_plugin->controlStreamServer(m_computer, m_token, start);
    }
}

void LbxRemoteStreamView::handleStreamActiveChanged(bool active)
{
    qInfo() << "LBXDEMO remote view" << m_computer->computerName()
            << (active ? "H.264 stream active" : "stream lost - VNC fallback");
    setVisible(active);
    // Emitted after the visibility change, so anyone listening already sees the overlay shown or
    // hidden.
    Q_EMIT streamActiveChanged(active);
}
