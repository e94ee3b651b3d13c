#pragma once

#include <QThread>

#include "SecureArray.h"

class QLocalServer;
class QLocalSocket;

// Keeps one block of bytes in the service's memory for the per-session servers, so that it
// outlives any one of them. Served on the local socket "CorlanServiceDataManager"; every request
// carries the token the service made up at its start and gave only to the servers it started.
class ServiceDataManager : public QThread
{
    Q_OBJECT
public:
    using Token = crypto::SecureArray;
    using Data = crypto::SecureArray;

    enum class Command {
        NoCommand,
        ReadData,
        WriteData
    };
    Q_ENUM(Command)

    static constexpr auto ServerName = "CorlanServiceDataManager";
    static constexpr auto TokenEnvironmentVariable = "CORLAN_SERVICE_DATA_TOKEN";

    explicit ServiceDataManager(QObject* parent = nullptr);
    ~ServiceDataManager() override;

    const Token& serviceDataToken() const
    {
        return m_token;
    }

    // The token this process was given; empty when it was started without one.
    static Token token();
    static bool write(const Token& token, const Data& data);
    static Data read(const Token& token);

protected:
    void run() override;

private:
    void handleConnection(QLocalSocket* socket);

    QLocalServer* m_server{nullptr};
    const Token m_token;
    Data m_data;
};
