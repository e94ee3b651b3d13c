// Runs inside a private network namespace (started through "unshare -rn"): makes a veth pair with
// 10.77.0.1/24 and a default route on it (the loopback interface stays down, without addresses;
// with WOL_UNREACHABLE_INTERFACE set also one whose broadcast address is unreachable), listens on UDP port 9 of every address, runs the given
// command and prints as JSON what the command wrote and which datagrams arrived at which address.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QUdpSocket>

#include <cstdio>

namespace
{

bool run(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const auto arguments = QCoreApplication::arguments().mid(1);
    QJsonObject result;

    QList<QStringList> setup{
        {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("veth0"), QStringLiteral("type"), QStringLiteral("veth"),
         QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("veth1")},
        {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.77.0.1/24"), QStringLiteral("brd"), QStringLiteral("+"),
         QStringLiteral("dev"), QStringLiteral("veth0")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("veth0"), QStringLiteral("up")},
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("veth1"), QStringLiteral("up")},
        {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"), QStringLiteral("veth0")}};
    // A second interface whose broadcast address cannot be reached: the send to it fails.
    const QList<QStringList> unreachable{
        {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("veth2"), QStringLiteral("type"), QStringLiteral("veth"),
         QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("veth3")},
        {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.88.0.1/24"), QStringLiteral("brd"), QStringLiteral("+"),
         QStringLiteral("dev"), QStringLiteral("veth2")},
        {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("unreachable"), QStringLiteral("10.88.0.255")}};
    if (qEnvironmentVariableIsSet("WOL_UNREACHABLE_INTERFACE")) {
        setup += unreachable;
    }
    for (const auto& step : setup) {
        QString error;
        if (!run(QStringLiteral("ip"), step, &error)) {
            result[QStringLiteral("setupError")] = error;
            std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
            return 1;
        }
    }

    QJsonArray interfaces;
    for (const auto& networkInterface : QNetworkInterface::allInterfaces()) {
        interfaces.append(networkInterface.name());
    }
    result[QStringLiteral("interfaces")] = interfaces;

    QUdpSocket listener;
    if (!listener.bind(QHostAddress::AnyIPv4, 9)) {
        result[QStringLiteral("setupError")] = listener.errorString();
        std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
        return 1;
    }

    QProcess command;
    command.start(arguments.value(0), arguments.mid(1));
    const bool finished = command.waitForFinished(60000);
    result[QStringLiteral("finished")] = finished;
    result[QStringLiteral("exitCode")] = command.exitCode();
    result[QStringLiteral("output")] = QString::fromLocal8Bit(command.readAllStandardOutput());
    result[QStringLiteral("errors")] = QString::fromLocal8Bit(command.readAllStandardError());

    // Everything was sent before the command ended; what is not queued by now never comes.
    listener.waitForReadyRead(500);
    QJsonArray datagrams;
    while (listener.hasPendingDatagrams()) {
        const auto datagram = listener.receiveDatagram();
        datagrams.append(QJsonObject{{QStringLiteral("to"), datagram.destinationAddress().toString()},
                                     {QStringLiteral("data"), QString::fromLatin1(datagram.data().toHex())}});
    }
    result[QStringLiteral("datagrams")] = datagrams;

    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
