#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "TestProgram.h"
#include "FreePort.h"

// A running "corlan-cli httpapi runserver" and curl against it.
namespace HttpApiTestSupport
{

using FreePort::freePort;

// Copies the built plug-in into the test's plug-in folder.
inline bool addPlugin(const CoreTestSupport::PluginFolder& folder)
{
    const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
    const auto target = QDir(folder.path()).filePath(QStringLiteral("httpapi.so"));
    return QFile::exists(target) || QFile::copy(builtPlugins.filePath(QStringLiteral("httpapi.so")), target);
}

// Stores the section's keys (key -> value) over a fresh configuration.
inline void configure(const QVariantMap& values,
                      const std::function<void(CorlanConfiguration&)>& change = {})
{
    CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            configuration.setValue(it.key(), it.value(), QStringLiteral("HttpAPI"));
        }
        if (change) {
            change(configuration);
        }
    });
}

struct CurlResult
{
    int status{0};
    QByteArray contentType;
    QByteArray body;
    int exitCode{-1};
};

// One request with curl; the status and content type are read from its write-out line.
inline CurlResult curl(const QStringList& arguments, int timeout = 30000)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-w"),
                                                      QStringLiteral("\n%{http_code} %{content_type}")} +
                                              arguments);
    CurlResult result;
    if (!process.waitForFinished(timeout)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    const auto output = process.readAllStandardOutput();
    const auto lineStart = output.lastIndexOf('\n');
    result.body = output.left(lineStart);
    const auto meta = output.mid(lineStart + 1);
    const auto blank = meta.indexOf(' ');
    result.status = meta.left(blank).toInt();
    result.contentType = blank < 0 ? QByteArray() : meta.mid(blank + 1);
    return result;
}

class RunningServer
{
public:
    RunningServer() = default;
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    ~RunningServer()
    {
        stop();
    }

    // Starts the module and waits for its "running" line or its end.
    bool start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(TestProgram::path(QStringLiteral("corlan-cli")));
        m_process.setArguments({QStringLiteral("httpapi"), QStringLiteral("runserver")});
        m_process.start();
        if (!m_process.waitForStarted()) {
            return false;
        }
        QTest::qWaitFor(
            [this]() {
                m_output += m_process.readAllStandardOutput();
                return m_output.contains("running at port") || m_process.state() == QProcess::NotRunning;
            },
            30000);
        m_output += m_process.readAllStandardOutput();
        return m_output.contains("running at port");
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    QProcess& process()
    {
        return m_process;
    }

    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }

    QByteArray errors()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

}
