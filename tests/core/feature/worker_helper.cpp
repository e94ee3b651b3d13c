// A stand-in for the worker program: it reads its token from standard input, connects to the
// worker manager on 127.0.0.1 at the port in CORLAN_TEST_WORKER_PORT, authenticates for the
// feature named by its one argument and echoes every message it receives. What it does
// otherwise is chosen by CORLAN_TEST_WORKER_BEHAVIOUR:
//   "echo" (or unset)   ends when the connection is lost;
//   "exit-early"        ends right after reading the token, without connecting;
//   "linger"            reports its process id (command 1, argument 0) and the session id it was
//                       given in CORLAN_SESSION_ID (argument 1), ignores SIGTERM and does not end
//                       when the connection is lost;
//   "bad-token", "short-token", "bad-command"
//                       first authenticates wrongly, waits for the manager to close that
//                       connection, then connects again and authenticates rightly.

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <csignal>
#include <unistd.h>

#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"

namespace
{

// The argument of the "linger" report.
enum class ReportArgument {
    ProcessId,
    SessionId
};

enum class ExitCode {
    Done,
    BadArguments,
    NoConnection,
    NotClosed
};

FeatureMessage initMessage(Feature::Uid featureUid, FeatureMessage::Command command, const QByteArray& token)
{
    return FeatureMessage(featureUid, command).setArgument(FeatureWorkerManager::MessageArgument::AuthToken, token);
}

bool connectAndSend(QTcpSocket& socket, int port, const FeatureMessage& message)
{
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected() && message.sendPlain(&socket) && socket.waitForBytesWritten();
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    const auto arguments = QCoreApplication::arguments();
    const auto featureUid = arguments.size() == 2 ? Feature::Uid::fromString(arguments[1]) : Feature::Uid();
    const auto port = qEnvironmentVariableIntValue("CORLAN_TEST_WORKER_PORT");
    const auto behaviour = qEnvironmentVariable("CORLAN_TEST_WORKER_BEHAVIOUR");
    if (featureUid.isNull() || port <= 0) {
        return int(ExitCode::BadArguments);
    }

    QFile input;
    if (!input.open(stdin, QFile::ReadOnly)) {
        return int(ExitCode::BadArguments);
    }
    auto token = input.readLine();
    if (!token.endsWith('\n')) {
        return int(ExitCode::BadArguments);
    }
    token.chop(1);

    if (behaviour == QLatin1String("exit-early")) {
        return int(ExitCode::Done);
    }

    QTcpSocket socket;

    FeatureMessage wrongInit;
    if (behaviour == QLatin1String("bad-token")) {
        auto badToken = token;
        badToken[badToken.size() / 2] = char(badToken[badToken.size() / 2] ^ 1);
        wrongInit = initMessage(featureUid, FeatureMessage::InitCommand, badToken);
    } else if (behaviour == QLatin1String("short-token")) {
        wrongInit = initMessage(featureUid, FeatureMessage::InitCommand, token.chopped(1));
    } else if (behaviour == QLatin1String("bad-command")) {
        wrongInit = initMessage(featureUid, FeatureMessage::DefaultCommand, token);
    }
    if (!wrongInit.featureUid().isNull()) {
        if (!connectAndSend(socket, port, wrongInit)) {
            return int(ExitCode::NoConnection);
        }
        if (socket.state() != QAbstractSocket::UnconnectedState && !socket.waitForDisconnected()) {
            return int(ExitCode::NotClosed);
        }
        socket.abort();
    }

    if (!connectAndSend(socket, port, initMessage(featureUid, FeatureMessage::InitCommand, token))) {
        return int(ExitCode::NoConnection);
    }

    const auto linger = behaviour == QLatin1String("linger");
    if (linger) {
        std::signal(SIGTERM, SIG_IGN);
        FeatureMessage(featureUid, 1)
            .setArgument(ReportArgument::ProcessId, int(getpid()))
            .setArgument(ReportArgument::SessionId, qEnvironmentVariable("CORLAN_SESSION_ID"))
            .sendPlain(&socket);
    }

    do {
        while (FeatureMessage::isReadyForReceive(&socket)) {
            FeatureMessage message;
            if (message.receive(&socket)) {
                message.sendPlain(&socket);
            }
        }
        socket.flush();
    } while (socket.waitForReadyRead(-1));

    if (linger) {
        for (;;) {
            pause();
        }
    }

    return int(ExitCode::Done);
}
