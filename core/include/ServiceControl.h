#pragma once

#include <functional>

#include <QFuture>
#include <QObject>

#include "CorlanCoreExport.h"

class QWidget;

class PlatformServiceFunctions;

// Registers, starts and stops an operating-system service through the platform. Each operation
// runs in the global thread pool while the calling thread keeps processing events and shows the
// progress: a notification over the parent widget, or a line with growing dots on the console
// when there is none. The outcome is not returned: callers ask the service's state afterwards.
class CORLAN_CORE_EXPORT ServiceControl : public QObject
{
    Q_OBJECT
public:
    ServiceControl(const QString& name, const QString& filePath, const QString& displayName, QWidget* parent);

    bool isServiceRegistered();
    bool isServiceRunning();
    void startService();
    void stopService();
    void restartService();
    void registerService();
    void unregisterService();

    const QString& name() const
    {
        return m_name;
    }

    const QString& filePath() const
    {
        return m_filePath;
    }

    const QString& displayName() const
    {
        return m_displayName;
    }

    // Show the progress of a running task and return once it has finished: a notification over
    // the parent widget when there is one, else the title and a dot per 200 ms on the console.
    void serviceControl(const QString& title, const QFuture<void>& future);
    void graphicalFeedback(const QString& title, const QFuture<void>& future);
    void textFeedback(const QString& title, const QFuture<void>& future);

protected:
    static PlatformServiceFunctions& serviceFunctions();

private:
    void runOperation(const QString& title, const std::function<void(PlatformServiceFunctions&)>& operation);

    const QString m_name;
    const QString m_filePath;
    const QString m_displayName;
    QWidget* const m_parent;
};
