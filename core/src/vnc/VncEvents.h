/*
 * Defines the commands other threads queue on a VncConnection. Each event captures its arguments
 * at construction, and its fire is later called with the connection's rfbClient in the connection
 * thread. Ownership and deletion of queued events rest with the code that queues them.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include "FeatureMessage.h"

// A forward declaration is enough because only pointers to the client appear here, so the header
// does not pull in rfbclient.h.
struct _rfbClient;
using rfbClient = struct _rfbClient;

// Something another thread wants done on a connection's client; queued by VncConnection and
// fired in its thread.
class VncEvent
{
public:
    virtual ~VncEvent() = default;
    virtual void fire(rfbClient* client) = 0;
};

class VncKeyEvent : public VncEvent
{
public:
    VncKeyEvent(quint32 key, bool pressed) :
        m_key(key),
        m_pressed(pressed)
    {
    }

    void fire(rfbClient* client) override;

private:
    quint32 m_key;
    bool m_pressed;
};

class VncPointerEvent : public VncEvent
{
public:
    VncPointerEvent(int x, int y, int buttonMask) :
        m_x(x),
        m_y(y),
        m_buttonMask(buttonMask)
    {
    }

    void fire(rfbClient* client) override;

private:
    int m_x;
    int m_y;
    int m_buttonMask;
};

class VncClientCutEvent : public VncEvent
{
public:
    // The text is encoded to UTF-8 once, at construction, and fire sends that byte length.
    explicit VncClientCutEvent(const QString& text) :
        m_text(text.toUtf8())
    {
    }

    void fire(rfbClient* client) override;

private:
    QByteArray m_text;
};

// This event carries no data and reads the connection's settings when it fires, so several queued
// ones all apply the latest values.
class VncUpdateFormatAndEncodingsEvent : public VncEvent
{
public:
    void fire(rfbClient* client) override;
};

class VncFullFramebufferUpdateRequestEvent : public VncEvent
{
public:
    void fire(rfbClient* client) override;
};

// A copy of the message is held, since it is sent later from the connection thread.
class VncFeatureMessageEvent : public VncEvent
{
public:
    explicit VncFeatureMessageEvent(const FeatureMessage& featureMessage) :
        m_featureMessage(featureMessage)
    {
    }

    void fire(rfbClient* client) override;

private:
    FeatureMessage m_featureMessage;
};
