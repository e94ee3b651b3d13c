#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <unistd.h>

#include "XvfbServer.h"

// The stand-in logon screen (two fields, the first focused) shown on a test's X server, and what
// it reports having received.
class LogonScreen
{
public:
    struct Report
    {
        qint64 ms = 0;
        QString what;  // "ready", "text" or "return"
        QString user;
        QString password;
    };

    ~LogonScreen()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // A session leader, as the first process of a desktop session is, so the session can name it
    // as the process whose environment (display, authority) programs of the session get.
    bool start(const XvfbServer& server)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        environment.insert(QStringLiteral("XAUTHORITY"), server.authorityFile());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setChildProcessModifier([] { ::setsid(); });
        m_process.start(QStringLiteral(LOGON_SCREEN_STUB), {});
        return m_process.waitForStarted() && waitFor([](const QList<Report>& reports) {
                   return !reports.isEmpty() && reports.first().what == QLatin1String("ready");
               });
    }

    qint64 pid() const { return m_process.processId(); }

    // Everything reported so far, "ready" first.
    QList<Report> reports()
    {
        while (m_process.canReadLine()) {
            const auto words = QString::fromUtf8(m_process.readLine()).trimmed().split(QLatin1Char(' '));
            Report report;
            report.ms = words.value(0).toLongLong();
            report.what = words.value(1);
            report.user = QString::fromUtf8(QByteArray::fromHex(words.value(2).toLatin1()));
            report.password = QString::fromUtf8(QByteArray::fromHex(words.value(3).toLatin1()));
            m_reports.append(report);
        }
        return m_reports;
    }

    template<typename Condition>
    bool waitFor(Condition condition, int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition(reports())) {
            if (timer.hasExpired(timeoutMs) || m_process.state() == QProcess::NotRunning) {
                return condition(reports());
            }
            m_process.waitForReadyRead(100);
        }
        return true;
    }

    // The reports after "ready" for a Return key.
    QList<Report> returns()
    {
        QList<Report> result;
        for (const auto& report : reports()) {
            if (report.what == QLatin1String("return")) {
                result.append(report);
            }
        }
        return result;
    }

private:
    QProcess m_process;
    QList<Report> m_reports;
};
