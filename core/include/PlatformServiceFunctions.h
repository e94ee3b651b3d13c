#pragma once

#include <functional>

#include <QString>

// Operating-system services, including running this process as the system's own service.
class PlatformServiceFunctions
{
public:
    // Any value but manual and automatic start means disabled.
    using StartMode = int;
    static constexpr StartMode StartModeDisabled = 0;
    static constexpr StartMode StartModeManual = 1;
    static constexpr StartMode StartModeAuto = 2;

    using ServiceEntryPoint = std::function<void()>;

    virtual ~PlatformServiceFunctions() = default;

    virtual QString serviceName() = 0;
    virtual bool isRegistered(const QString& name) = 0;
    virtual bool isRunning(const QString& name) = 0;
    // Returns once the service runs or starting failed.
    virtual bool start(const QString& name) = 0;
    // Returns once the service stopped or stopping failed.
    virtual bool stop(const QString& name) = 0;
    virtual bool install(const QString& name, const QString& filePath, StartMode startMode, const QString& displayName) = 0;
    virtual bool uninstall(const QString& name) = 0;
    virtual bool setStartMode(const QString& name, StartMode startMode) = 0;
    // Hands the process to the service manager and runs the body; returns when the service ends.
    virtual bool runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint) = 0;
    // The service body: runs the per-session servers until the service is asked to stop.
    virtual void manageServerInstances() = 0;
};
