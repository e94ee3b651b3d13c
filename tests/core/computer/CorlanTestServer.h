#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QTcpServer>
#include <QVariantList>

#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "PlatformSessionFunctions.h"

class ComputerControlInterface;
class QTcpSocket;

// A small server of its own for the master's connections: RFB 3.8 with security type 40 (token
// method, any token accepted), raw framebuffer updates of a one-colour screen, and the monitoring
// mode's answers as a server of the given version gives them. It runs in the test's thread and
// records every feature message it receives.
class CorlanTestServer : public QObject
{
    Q_OBJECT
public:
    struct Answers
    {
        QString userLoginName;
        QString userFullName;
        PlatformSessionFunctions::SessionInfo sessionInfo;
        // maps with "name" and "geometry"
        QVariantList screens;
        QStringList activeFeatures;
    };

    static const Feature::Uid MonitoringModeFeatureUid;
    static const Feature::Uid QueryApplicationVersionFeatureUid;
    static const Feature::Uid QueryActiveFeaturesFeatureUid;
    static const Feature::Uid UserInfoFeatureUid;
    static const Feature::Uid SessionInfoFeatureUid;
    static const Feature::Uid QueryScreensFeatureUid;

    CorlanTestServer(QSize size, CorlanCore::ApplicationVersion version);

    int port() const
    {
        return m_server.serverPort();
    }

    CorlanCore::ApplicationVersion version() const
    {
        return m_version;
    }

    void setAnswers(const Answers& answers)
    {
        m_answers = answers;
    }

    // A silent server keeps the connection open but sends nothing at all any more.
    void setSilent(bool silent)
    {
        m_silent = silent;
    }

    // Paints the whole screen in one colour (0xRRGGBB).
    void fill(quint32 rgb);

    int connectionCount() const
    {
        return m_connectionCount;
    }

    const QList<FeatureMessage>& receivedMessages() const
    {
        return m_receivedMessages;
    }

    void clearReceivedMessages()
    {
        m_receivedMessages.clear();
    }

    // Divisors of the server-side scaling messages received so far.
    const QList<int>& scaleDivisors() const
    {
        return m_scaleDivisors;
    }

    // Messages of this feature and command received so far.
    QList<FeatureMessage> received(Feature::Uid featureUid, FeatureMessage::Command command = 0) const;

    // Waits until this server has read everything the computer sent it before: a message of a
    // feature of its own travels behind them on the one connection. (A new query of the active
    // features would not do: one the connection sent by itself earlier may arrive just after a
    // count was taken.) False when it did not arrive in time.
    bool waitForEverythingSentBefore(ComputerControlInterface& computer, int timeout);

private:
    enum class Phase {
        Version,
        SecurityType,
        MethodChoice,
        Token,
        ClientInit,
        Running
    };

    void acceptConnection();
    void processInput();
    bool processHandshake();
    bool processClientMessage();
    void answer(const FeatureMessage& message);
    void sendFramebufferUpdate();
    void sendVariantMessage(const QVariantList& values);
    // Drops one whole variant message from the input, if there is one.
    bool takeVariantMessage();

    QTcpServer m_server;
    QTcpSocket* m_socket{nullptr};
    QByteArray m_input;
    Phase m_phase{Phase::Version};

    QImage m_screen;
    bool m_screenChanged{false};
    bool m_updateRequested{false};

    CorlanCore::ApplicationVersion m_version;
    Answers m_answers;
    bool m_silent{false};
    int m_connectionCount{0};
    QList<FeatureMessage> m_receivedMessages;
    QList<int> m_scaleDivisors;
};
