#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include "CorlanCoreExport.h"

class QFile;

// The process log: installs itself as Qt's message handler and writes every line to the log file,
// standard error and, when configured, the system log. Repeated identical lines are collapsed.
class CORLAN_CORE_EXPORT Logger
{
    Q_GADGET
public:
    enum class LogLevel {
        Nothing,
        Critical,
        Error,
        Warning,
        Info,
        Debug,
        NumLogLevels,
        Min = Critical,
        Max = Debug,
        Default = Warning
    };
    Q_ENUM(LogLevel)

    explicit Logger(const QString& appName);
    ~Logger();

    Q_DISABLE_COPY_MOVE(Logger)

    LogLevel logLevel() const
    {
        return m_logLevel;
    }

    // The path of the log file; empty when logging goes on without a file.
    QString logFilePath() const;

    void log(LogLevel level, const QString& message);

    static LogLevel logLevelFromString(const QString& levelString);

private:
    void initLogFile();
    static bool preparePersonalFolder(const QString& path);
    // Empty when the file is open; otherwise why it could not be opened, for the log line.
    QString openLogFile();
    void reopenLogFile();
    void closeLogFile();
    void clearLogFile();
    void rotateLogFile();
    void dropLogFile();

    void writeMessage(LogLevel level, const QString& message);
    static QString formatMessage(LogLevel level, const QString& message);
    void outputMessage(const QString& message);

    static void qtMsgHandler(QtMsgType messageType, const QMessageLogContext& context, const QString& message);

    LogLevel m_logLevel{LogLevel::Default};
    QMutex m_outputMutex;
    LogLevel m_lastLevel{LogLevel::Nothing};
    QString m_lastMessage;
    int m_repeatCount{0};
    bool m_logToStdErr{false};
    bool m_logToSystem{false};
    QString m_appName;
    QFile* m_logFile{nullptr};
    qint64 m_logFileSizeLimit{-1};
    int m_logFileRotationCount{-1};

    static Logger* s_instance;
    static QMutex s_instanceMutex;
};
