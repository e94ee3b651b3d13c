/*
 * Each queued event's fire turns its stored arguments into a single libvncclient call on the given
 * client: key, pointer, clipboard text, format and encodings, full update request, or feature
 * message.
 */
#include <rfb/rfbclient.h>

#include "CorlanCore.h"
#include "SocketDevice.h"
#include "VncConnection.h"
#include "VncEvents.h"

void VncKeyEvent::fire(rfbClient* client)
{
    SendKeyEvent(client, m_key, m_pressed);
}

void VncPointerEvent::fire(rfbClient* client)
{
    SendPointerEvent(client, m_x, m_y, m_buttonMask);
}

void VncClientCutEvent::fire(rfbClient* client)
{
    SendClientCutText(client, m_text.data(), int(m_text.size()));
}

void VncUpdateFormatAndEncodingsEvent::fire(rfbClient* client)
{
    // appData is refreshed from the connection's current quality and cursor setting before
    // SetFormatAndEncodings sends it.
    if (auto connection = VncConnection::fromClient(client)) {
        connection->updateEncodingSettingsFromQuality();
    }
    SetFormatAndEncodings(client);
}

void VncFullFramebufferUpdateRequestEvent::fire(rfbClient* client)
{
    // false asks for a non-incremental update of the whole framebuffer.
    SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, false);
}

void VncFeatureMessageEvent::fire(rfbClient* client)
{
    vDebug() << qUtf8Printable(QStringLiteral("%1:%2").arg(QString::fromUtf8(client->serverHost)).arg(client->serverPort))
             << m_featureMessage;

    // The SocketDevice routes FeatureMessage's serialiser through libvncClientDispatcher, so its
    // bytes go over this client's connection.
    SocketDevice socketDevice(VncConnection::libvncClientDispatcher, client);
    socketDevice.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    m_featureMessage.sendAsRfbMessage(&socketDevice);
}
