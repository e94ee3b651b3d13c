#pragma once

#include <QAtomicInt>
#include <QMutex>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CorlanServerProcess.h"
#include "PlatformServiceFunctions.h"
#include "PlatformSessionManager.h"
#include "ServiceDataManager.h"
#include "WtsSessionManager.h"
#include "standin/Events.h"
#include "standin/Services.h"

// The body of the system service: it reports to the service manager, owns the data store, the
// session-id allocator and the Ctrl+Alt+Del listener, runs a per-session server in the console
// session or in every chosen session, restarts servers that ended, replaces or stops servers when
// sessions change, and runs the automatic updater now and then.
class WindowsServiceCore
{
public:
    using ServiceEntryPoint = PlatformServiceFunctions::ServiceEntryPoint;

    // What tests replace: the clocks and chance of the updater, the programs started.
    struct Options
    {
        // Monotonic milliseconds.
        std::function<qint64()> clock;
        std::function<quint32()> random;
        // Empty: the per-session server of this installation.
        QString serverProgram;
        // Empty: corlan-wcli in the application directory.
        QString updaterProgram;
        // Unset: the mode and maximum session count of the configuration.
        std::optional<PlatformSessionManager::Mode> mode;
        int maximumSessionCount = 100;
    };

    static constexpr int PassInterval = 5000;
    static constexpr int StartWaitHint = 15000;
    // The longest a replaced console server is given to end by itself after its start.
    static constexpr int ReplacementWait = 10000;
    static constexpr auto SessionStopEventName = "Global\\SessionEventCorlan";

    WindowsServiceCore(const QString& name, const ServiceEntryPoint& entryPoint);
    WindowsServiceCore(const QString& name, const ServiceEntryPoint& entryPoint, Options options);
    ~WindowsServiceCore();

    Q_DISABLE_COPY_MOVE(WindowsServiceCore)

    static WindowsServiceCore* instance();

    bool runAsService();
    void manageServerInstances();

    // Starts the updater when it is due; the first call starts the updater clock.
    void runUpdaterIfDue();
    // When the updater is next due, in milliseconds on the updater clock.
    qint64 nextUpdaterRun() const
    {
        return m_nextUpdaterRun;
    }
    void requestStop();

    const ServiceDataManager& dataManager() const
    {
        return m_dataManager;
    }

    PlatformSessionManager& sessionManager()
    {
        return m_sessionManager;
    }

    static QString controlName(quint32 control);
    static QString sessionEventName(quint32 eventType);

private:
    void serviceMain();
    void serviceCtrl(quint32 control, quint32 eventType, WtsSessionManager::SessionId session);
    bool reportStatus(standin::services::State state, quint32 exitCode, quint32 waitHint);
    void manageServerForConsoleSession();
    void manageServersForAllSessions();
    void waitForNextPass();
    QString serverProgram() const;
    static void stopTogether(std::vector<std::unique_ptr<CorlanServerProcess>>& servers);

    const QString m_name;
    const ServiceEntryPoint m_entryPoint;
    Options m_options;

    QMutex m_statusMutex;
    standin::services::Status m_status;

    standin::events::Event m_sessionChangeEvent;
    standin::events::Event m_stopEvent;
    standin::events::Event m_sessionStopEvent;
    QAtomicInt m_stopRequested{0};
    QAtomicInt m_sessionChanged{0};

    ServiceDataManager m_dataManager;
    PlatformSessionManager m_sessionManager;

    qint64 m_nextUpdaterRun{0};
    bool m_updaterClockValid{false};
    qint64 m_updaterClockStart{0};
};
