#pragma once

#include <QMap>
#include <QMutex>
#include <QThread>
#include <QVariant>

// Hands out the small session ids that the servers of several sessions add to their ports. The
// service owns one; a server asks for its id over the local socket "CorlanSessionManager",
// served in mode Multi only. The mode also selects the service host's server loop.
class PlatformSessionManager : public QThread
{
    Q_OBJECT
public:
    enum class Mode {
        Local,
        Active,
        Multi
    };
    Q_ENUM(Mode)

    using PlatformSessionId = QString;
    using SessionId = int;
    using SessionMap = QMap<PlatformSessionId, QVariant>;

    static constexpr SessionId InvalidSessionId = -1;
    static constexpr auto ServerName = "CorlanSessionManager";

    explicit PlatformSessionManager(QObject* parent = nullptr);
    // For the service host's tests: a mode and a maximum of their own.
    PlatformSessionManager(Mode mode, int maximumSessionCount, QObject* parent = nullptr);
    ~PlatformSessionManager() override;

    Mode mode() const
    {
        return m_mode;
    }

    int maximumSessionCount() const
    {
        return m_maximumSessionCount;
    }

    SessionId openSession(const PlatformSessionId& platformSessionId);
    void closeSession(const PlatformSessionId& platformSessionId);

    SessionMap sessionMap() const;

    static SessionId resolveSessionId(const PlatformSessionId& platformSessionId);

    static Mode configuredMode();
    static int configuredMaximumSessionCount();

protected:
    void run() override;

private:

    const Mode m_mode;
    const int m_maximumSessionCount;
    mutable QMutex m_mutex;
    SessionMap m_sessions;
};
