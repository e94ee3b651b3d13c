#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <cstdio>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "Logger.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"

Logger* Logger::s_instance = nullptr;
QMutex Logger::s_instanceMutex;

namespace
{

// Longer messages come from runaway callers; writing them would only flood the log.
constexpr int MaximumMessageSize = 16384;
constexpr qint64 BytesPerMegabyte = 1024 * 1024;

PlatformPluginInterface* platform()
{
    return CorlanCore::instance()->platformPlugin();
}

}

Logger::Logger(const QString& appName) :
    m_appName(QStringLiteral("Corlan") + appName)
{
    {
        QMutexLocker instanceLock(&s_instanceMutex);
        s_instance = this;
    }

    const auto* configuration = CorlanCore::instance()->configuration();
    m_logToSystem = configuration->logToSystem();
    m_logToStdErr = configuration->logToStdErr();
    m_logLevel = configuration->logLevel();

    if (qEnvironmentVariableIsSet("CORLAN_LOG_LEVEL")) {
        m_logLevel = logLevelFromString(qEnvironmentVariable("CORLAN_LOG_LEVEL"));
    }

    m_logLevel = std::clamp(m_logLevel, LogLevel::Min, LogLevel::Max);

    initLogFile();

    qInstallMessageHandler(qtMsgHandler);

    platform()->coreFunctions().initNativeLoggingSystem(appName);
}

Logger::~Logger()
{
    vDebug() << "Shutdown";

    qInstallMessageHandler(nullptr);

    {
        QMutexLocker instanceLock(&s_instanceMutex);
        s_instance = nullptr;
    }

    QMutexLocker outputLock(&m_outputMutex);
    delete m_logFile;
    m_logFile = nullptr;
}

QString Logger::logFilePath() const
{
    return m_logFile ? m_logFile->fileName() : QString();
}

void Logger::log(LogLevel level, const QString& message)
{
    if (level <= m_logLevel) {
        writeMessage(level, message);
    }
}

Logger::LogLevel Logger::logLevelFromString(const QString& levelString)
{
    static const struct
    {
        const char* prefix;
        LogLevel level;
    } names[] = {{"debug", LogLevel::Debug},
                 {"info", LogLevel::Info},
                 {"warn", LogLevel::Warning},
                 {"err", LogLevel::Error},
                 {"crit", LogLevel::Critical}};

    for (const auto& name : names) {
        if (levelString.startsWith(QLatin1String(name.prefix))) {
            return name.level;
        }
    }

    // Out-of-range numbers are bounded by the caller; what is no number counts as 0.
    return static_cast<LogLevel>(levelString.toUInt());
}

void Logger::initLogFile()
{
    const auto* configuration = CorlanCore::instance()->configuration();
    const auto logPath = QDir::cleanPath(CorlanCore::instance()->filesystem()->expandPath(configuration->logFileDirectory()));
    QFileInfo logPathInfo(logPath);

    if (logPathInfo.isSymLink()) {
        vWarning() << logPath << "is a symlink/junction. Replacing with real directory";
        if (!QFile::remove(logPath)) {
            vCritical() << "Failed to remove symlink" << logPath << "- aborting log initialization";
            return;
        }
        logPathInfo.refresh();
    }

    // Neither the folder nor anything above it may lead elsewhere; for a folder still to be
    // created that holds for its parent.
    const QFileInfo checkedPathInfo(logPathInfo.exists() ? logPathInfo.absoluteFilePath() : logPathInfo.absolutePath());
    if (checkedPathInfo.exists() && checkedPathInfo.canonicalFilePath() != checkedPathInfo.absoluteFilePath()) {
        vCritical() << "Log path or one of its parent directories is a symlink/junction:" << logPath;
        return;
    }

    // Only the last level is created, and nobody but the owner may write into it: other users
    // must not be able to remove or replace this process's log files.
    if (!logPathInfo.exists() &&
        !logPathInfo.absoluteDir().mkdir(logPathInfo.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                     QFile::ReadUser | QFile::WriteUser | QFile::ExeUser |
                                                                     QFile::ReadGroup | QFile::ExeGroup |
                                                                     QFile::ReadOther | QFile::ExeOther)) {
        vCritical() << "Could not create log directory" << logPath;
        return;
    }

    m_logFile = new QFile(QDir(logPath).filePath(QStringLiteral("%1.log").arg(m_appName)));
    if (!openLogFile()) {
        vCritical() << m_logFile->fileName() << "is a symlink and will not be written to for security reasons";
        dropLogFile();
        return;
    }

    if (configuration->logFileSizeLimitEnabled()) {
        m_logFileSizeLimit = qint64(configuration->logFileSizeLimit()) * BytesPerMegabyte;
    }

    if (configuration->logFileRotationEnabled()) {
        m_logFileRotationCount = configuration->logFileRotationCount();
    }
}

bool Logger::openLogFile()
{
    return platform()->filesystemFunctions().openFileSafely(
        m_logFile, QFile::WriteOnly | QFile::Append | QFile::Text | QFile::Unbuffered, QFile::ReadOwner | QFile::WriteOwner);
}

void Logger::reopenLogFile()
{
    if (openLogFile()) {
        return;
    }

    // The output mutex is held here, so the line goes out directly instead of through Qt.
    const auto fileName = m_logFile->fileName();
    dropLogFile();
    outputMessage(formatMessage(LogLevel::Critical,
                                QString::fromUtf8(CorlanCore::shortenFuncinfo(Q_FUNC_INFO)) + QLatin1Char(' ') + fileName +
                                    QStringLiteral(" is a symlink and will not be written to for security reasons")));
}

void Logger::dropLogFile()
{
    m_logFile->close();
    delete m_logFile;
    m_logFile = nullptr;
}

void Logger::closeLogFile()
{
    if (m_logFile) {
        m_logFile->close();
    }
}

void Logger::clearLogFile()
{
    closeLogFile();
    m_logFile->remove();
    reopenLogFile();
}

void Logger::rotateLogFile()
{
    if (m_logFileRotationCount < 1 || m_logFile == nullptr) {
        return;
    }

    closeLogFile();

    const QFileInfo logFileInfo(*m_logFile);
    const auto logFilePath = logFileInfo.absoluteFilePath();
    auto logDir = logFileInfo.absoluteDir();

    // Rotated files are ordered by their number, not by their name: ".10" is older than ".2".
    QList<int> rotatedNumbers;
    const auto entries = logDir.entryList({logFileInfo.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::System);
    for (const auto& entry : entries) {
        bool isNumber = false;
        const auto number = entry.mid(entry.lastIndexOf(QLatin1Char('.')) + 1).toInt(&isNumber);
        if (isNumber && number >= 0) {
            rotatedNumbers.append(number);
        } else {
            logDir.remove(entry);
        }
    }
    std::sort(rotatedNumbers.begin(), rotatedNumbers.end());

    const auto rotatedPath = [&logFilePath](int number) -> QString {
        return logFilePath + QLatin1Char('.') + QString::number(number);
    };

    while (rotatedNumbers.size() >= m_logFileRotationCount) {
        QFile::remove(rotatedPath(rotatedNumbers.takeLast()));
    }

    for (auto it = rotatedNumbers.crbegin(); it != rotatedNumbers.crend(); ++it) {
        QFile::rename(rotatedPath(*it), rotatedPath(*it + 1));
    }

    QFile::rename(logFilePath, rotatedPath(0));

    reopenLogFile();
}

void Logger::writeMessage(LogLevel level, const QString& message)
{
    QMutexLocker outputLock(&m_outputMutex);

    if (message == m_lastMessage && level == m_lastLevel) {
        ++m_repeatCount;
        return;
    }

    if (m_repeatCount > 0) {
        outputMessage(formatMessage(m_lastLevel, QStringLiteral("---")));
        outputMessage(formatMessage(m_lastLevel, QStringLiteral("Last message repeated %1 times").arg(m_repeatCount)));
        outputMessage(formatMessage(m_lastLevel, QStringLiteral("---")));
        m_repeatCount = 0;
    }

    outputMessage(formatMessage(level, message));

    if (m_logToSystem) {
        platform()->coreFunctions().writeToNativeLoggingSystem(message, level);
    }

    m_lastMessage = message;
    m_lastLevel = level;
}

QString Logger::formatMessage(LogLevel level, const QString& message)
{
    QString levelName;
    switch (level) {
    case LogLevel::Critical: levelName = QStringLiteral("CRIT"); break;
    case LogLevel::Error: levelName = QStringLiteral("ERR"); break;
    case LogLevel::Warning: levelName = QStringLiteral("WARN"); break;
    case LogLevel::Info: levelName = QStringLiteral("INFO"); break;
    case LogLevel::Debug: levelName = QStringLiteral("DEBUG"); break;
    default: break;
    }

    const auto now = QDateTime::currentDateTime();
    return QStringLiteral("%1.%2: [%3] %4\n")
        .arg(now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")), now.toString(QStringLiteral("zzz")), levelName,
             message.trimmed());
}

void Logger::outputMessage(const QString& message)
{
    const auto utf8 = message.toUtf8();

    if (m_logFile) {
        m_logFile->write(utf8);
        m_logFile->flush();

        if (m_logFileSizeLimit > 0 && m_logFile->size() > m_logFileSizeLimit) {
            if (m_logFileRotationCount < 1) {
                clearLogFile();
            } else {
                rotateLogFile();
            }
        }
    }

    if (m_logToStdErr) {
        fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
        fflush(stderr);
    }
}

void Logger::qtMsgHandler(QtMsgType messageType, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker instanceLock(&s_instanceMutex);

    if (s_instance == nullptr || message.size() > MaximumMessageSize) {
        return;
    }

    auto level = LogLevel::Warning;
    switch (messageType) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Warning; break;
    case QtCriticalMsg: level = LogLevel::Error; break;
    case QtFatalMsg: level = LogLevel::Critical; break;
    }

    // Qt's word that the platform lacks something (the offscreen one cannot raise a window or grab
    // the input) tells nothing wrong with the program: a window of it runs there all the same.
    if (level == LogLevel::Warning && message.startsWith(QLatin1String("This plugin does not support"))) {
        level = LogLevel::Debug;
    }

    QString text = message;
    if (context.category && qstrcmp(context.category, "default") != 0) {
        text = QStringLiteral("[%1] ").arg(QLatin1String(context.category)) + message;
    }

    s_instance->log(level, text);
}
