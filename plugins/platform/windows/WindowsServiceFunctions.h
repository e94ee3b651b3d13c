/*
 * Implements the platform service interface for Windows: service naming, registration queries,
 * start and stop, installation and start mode, and running this program as the service itself.
 */
#pragma once

#include "PlatformServiceFunctions.h"

// The system's own service and the services of the service manager.
class WindowsServiceFunctions : public PlatformServiceFunctions
{
public:
    QString serviceName() override;
    bool isRegistered(const QString& name) override;
    bool isRunning(const QString& name) override;
    bool start(const QString& name) override;
    bool stop(const QString& name) override;
    bool install(const QString& name, const QString& filePath, StartMode startMode, const QString& displayName) override;
    bool uninstall(const QString& name) override;
    bool setStartMode(const QString& name, StartMode startMode) override;
    bool runAsService(const QString& name, const ServiceEntryPoint& serviceEntryPoint) override;
    // Does nothing unless this process currently has a WindowsServiceCore instance.
    void manageServerInstances() override;
};
