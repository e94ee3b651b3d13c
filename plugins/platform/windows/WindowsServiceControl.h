#pragma once

#include <QObject>

#include "standin/Services.h"

// One service in the service manager's table.
class WindowsServiceControl : public QObject
{
    Q_OBJECT
public:
    // The longest a start or a stop is waited for while the service stays pending.
    static constexpr int PendingTimeout = 30000;
    static constexpr int PollInterval = 1000;

    explicit WindowsServiceControl(const QString& name, QObject* parent = nullptr);

    bool isRegistered() const;
    bool isRunning() const;
    bool start();
    bool stop();
    bool install(const QString& filePath, const QString& displayName);
    bool uninstall();
    bool setStartType(standin::services::StartType startType);

    // The binary path the service manager keeps for a program: its path without any double
    // quote, in one pair of double quotes.
    static QString binaryPath(const QString& filePath);

private:
    bool checkService() const;
    std::optional<standin::services::State> queryState() const;
    // Queries every PollInterval while the state is the pending one, at most PendingTimeout.
    std::optional<standin::services::State> waitWhile(standin::services::State pending) const;

    const QString m_name;
    bool m_registered{false};
};
