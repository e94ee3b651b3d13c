#include <utility>

#include "CommandLineIO.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "HttpApiConfigurationPage.h"
#include "HttpApiHttpServer.h"
#include "HttpApiPlugin.h"

HttpApiPlugin::HttpApiPlugin(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration()),
    m_serverThread(new QThread(this)),
    m_commands({{QStringLiteral("runserver"), tr("Run HttpAPI server")}})
{
    if (CorlanCore::instance()->component() == CorlanCore::Component::Service &&
        m_configuration.httpServerEnabled()) {
        connect(CorlanCore::instance(), &CorlanCore::initialized, this, &HttpApiPlugin::startInService);
    }
    // The plug-in itself goes only after the core's features: a server still running by then
    // would have its connections' threads call into what is gone. The core reports the end of
    // the program before it takes anything down.
    connect(CorlanCore::instance(), &CorlanCore::exited, this, &HttpApiPlugin::stopServer, Qt::DirectConnection);
}

HttpApiPlugin::~HttpApiPlugin()
{
    if (m_serverThread->isRunning()) {
        m_serverThread->quit();
        if (!m_serverThread->wait(1000)) {
            // Destroying a running thread aborts the process: it is left to end with the process.
            m_serverThread->setParent(nullptr);
        }
    }
}

Plugin::Uid HttpApiPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("e11bee03-b99c-465c-bf90-7e5339b83f6b"));
}

QVersionNumber HttpApiPlugin::version() const
{
    return QVersionNumber(1, 0);
}

QString HttpApiPlugin::name() const
{
    return QStringLiteral("HttpAPI");
}

QString HttpApiPlugin::description() const
{
    return tr("Provide access to a computer via HTTP");
}

QString HttpApiPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString HttpApiPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

QString HttpApiPlugin::commandLineModuleName() const
{
    return QStringLiteral("httpapi");
}

QString HttpApiPlugin::commandLineModuleHelp() const
{
    return tr("Commands for running the HttpAPI server");
}

QStringList HttpApiPlugin::commands() const
{
    return m_commands.keys();
}

QString HttpApiPlugin::commandHelp(const QString& command) const
{
    return m_commands.value(command);
}

ConfigurationPage* HttpApiPlugin::createConfigurationPage()
{
    return new HttpApiConfigurationPage(m_configuration);
}

CommandLinePluginInterface::RunResult HttpApiPlugin::handle_runserver(const QStringList& arguments)
{
    Q_UNUSED(arguments)

    m_server = new HttpApiHttpServer(m_configuration);
    const auto port = m_configuration.httpServerPort();

    if (!m_server->start()) {
        CommandLineIO::error(tr("Failed to start HttpAPI server at port %1").arg(port));
        return RunResult::Failed;
    }

    CommandLineIO::info(tr("HttpAPI server running at port %1").arg(port));
    return CorlanCore::instance()->exec() == 0 ? RunResult::Successful : RunResult::Failed;
}

void HttpApiPlugin::stopServer()
{
    auto* server = std::exchange(m_server, nullptr);
    if (server == nullptr) {
        return;
    }
    // Its destruction waits for the requests still running, at most their authentication time-out,
    // and ends the controller's worker thread with the connections it owns.
    if (server->thread() == QThread::currentThread()) {
        delete server;
    } else if (m_serverThread->isRunning()) {
        QMetaObject::invokeMethod(server, [server]() { delete server; }, Qt::BlockingQueuedConnection);
        m_serverThread->quit();
        m_serverThread->wait();
    }
}

void HttpApiPlugin::startInService()
{
    m_server = new HttpApiHttpServer(m_configuration);
    m_server->moveToThread(m_serverThread);
    connect(m_serverThread, &QThread::started, m_server, &HttpApiHttpServer::start);
    m_serverThread->start();
}
