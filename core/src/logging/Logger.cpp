/*
 * Process-wide logger: the constructor registers the single instance, takes level and outputs from
 * the configuration (an environment variable can override the level), opens a per-application log
 * file and routes Qt's messages through qtMsgHandler. A message passes the level filter in log,
 * then writeMessage, which under the output mutex folds repeats, formats a timestamped line and
 * gives it to outputMessage for the file and stderr, and to the native logging system. When the
 * file exceeds its size limit it is cleared or rotated and then reopened. The instance mutex keeps
 * the handler from using an instance being destroyed.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "Logger.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"

// The one live logger, read by qtMsgHandler; null before construction and after destruction.
Logger* Logger::s_instance = nullptr;
QMutex Logger::s_instanceMutex;

namespace
{

// Longer messages come from runaway callers; writing them would only flood the log.
constexpr int MaximumMessageSize = 16384;
// Turns the configured limit in megabytes into bytes: 10 gives 10485760.
constexpr qint64 BytesPerMegabyte = 1024 * 1024;

// The core instance must already exist; it is used without a check.
PlatformPluginInterface* platform()
{
    return CorlanCore::instance()->platformPlugin();
}

}

// The prefixed name becomes the log file's base name, "<name>.log".
Logger::Logger(const QString& appName) :
    m_appName(QStringLiteral("Corlan") + appName)
{
    {
        // The instance is published first, so the Qt handler can reach it as soon as it is
        // installed.
        QMutexLocker instanceLock(&s_instanceMutex);
        s_instance = this;
    }

    const auto* configuration = CorlanCore::instance()->configuration();
    m_logToSystem = configuration->logToSystem();
    m_logToStdErr = configuration->logToStdErr();
    m_logLevel = configuration->logLevel();

    // The environment variable wins over the configuration; clamping bounds any number it gives to
    // the range of levels.
    if (qEnvironmentVariableIsSet("CORLAN_LOG_LEVEL")) {
        m_logLevel = logLevelFromString(qEnvironmentVariable("CORLAN_LOG_LEVEL"));
    }

    m_logLevel = std::clamp(m_logLevel, LogLevel::Min, LogLevel::Max);

    initLogFile();

    qInstallMessageHandler(qtMsgHandler);

    platform()->coreFunctions().initNativeLoggingSystem(appName);
}

// The handler is removed and the instance cleared before the file goes, so no message can reach a
// deleted file.
Logger::~Logger()
{
    vDebug() << "Shutdown";

    qInstallMessageHandler(nullptr);

    {
        QMutexLocker instanceLock(&s_instanceMutex);
        s_instance = nullptr;
    }

    // Taking the output mutex waits for any write still in progress.
    QMutexLocker outputLock(&m_outputMutex);
    delete m_logFile;
    m_logFile = nullptr;
}

QString Logger::logFilePath() const
{
    return m_logFile ? m_logFile->fileName() : QString();
}

// A message passes when its level is at or below the configured one in the enum's order.
void Logger::log(LogLevel level, const QString& message)
{
    if (level <= m_logLevel) {
        writeMessage(level, message);
    }
}

// Matches case-sensitive prefixes: "warning" gives Warning and "errors" gives Error; "3" gives
// level 3 by number, and "Info" matches no prefix and no number, so it gives 0.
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

// Sets up the log folder and file; on any failure it returns with no file, and output then goes
// only to stderr and the native system.
void Logger::initLogFile()
{
    const auto* configuration = CorlanCore::instance()->configuration();
    const auto logPath = QDir::cleanPath(CorlanCore::instance()->filesystem()->logFileDirectoryPath());

    const auto personalPath = QDir::cleanPath(Filesystem::personalTempPath());
    // The personal temporary folder, or a log folder inside it, is used only after
    // preparePersonalFolder accepts it.
    if ((logPath == personalPath || logPath.startsWith(personalPath + QLatin1Char('/'))) &&
        !preparePersonalFolder(personalPath)) {
        return;
    }

    QFileInfo logPathInfo(logPath);

    // A link at the log folder itself is removed and a real folder created below; refresh re-reads
    // the removed entry.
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
    // canonicalFilePath resolves every link on the way, so any difference means a link somewhere
    // in the path.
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

    // The logger owns this object; dropLogFile and the destructor delete it.
    m_logFile = new QFile(QDir(logPath).filePath(QStringLiteral("%1.log").arg(m_appName)));
    if (const auto failure = openLogFile(); !failure.isEmpty()) {
        vCritical() << m_logFile->fileName() << qUtf8Printable(failure);
        dropLogFile();
        return;
    }

    // When disabled, the limit keeps its previous value; outputMessage checks the size only for a
    // limit above 0.
    if (configuration->logFileSizeLimitEnabled()) {
        m_logFileSizeLimit = qint64(configuration->logFileSizeLimit()) * BytesPerMegabyte;
    }

    if (configuration->logFileRotationEnabled()) {
        m_logFileRotationCount = configuration->logFileRotationCount();
    }
}

// The temporary folder is everybody's: another user may have put anything under this user's
// folder name before, and only a real folder of this user's alone is taken. A folder of this
// user's that others may enter loses their rights; in a folder with the sticky bit, as the
// temporary folder has, nobody else can rename or replace it afterwards.
bool Logger::preparePersonalFolder(const QString& path)
{
    const auto encodedPath = QFile::encodeName(path);
    // EEXIST is accepted: whatever already stands at the name is checked through the descriptor
    // below.
    if (::mkdir(encodedPath.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        vCritical() << "Could not create log directory" << path << "-" << qUtf8Printable(qt_error_string(errno));
        return false;
    }

    // O_NOFOLLOW refuses a link at the last component and O_DIRECTORY anything but a folder; later
    // checks use the opened descriptor, so the name cannot be swapped in between.
    const int fd = ::open(encodedPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat status{};
        const bool link = ::lstat(encodedPath.constData(), &status) == 0 && S_ISLNK(status.st_mode);
        vCritical() << "Log directory" << path
                    << (link ? "is a symlink and will not be used for security reasons"
                             : "is not a directory and will not be used");
        return false;
    }

    struct stat status{};
    bool usable = false;
    // The folder must belong to the effective user; any group or other rights are then removed
    // through the descriptor.
    if (::fstat(fd, &status) != 0) {
        vCritical() << "Could not examine log directory" << path << "-" << qUtf8Printable(qt_error_string(errno));
    } else if (status.st_uid != ::geteuid()) {
        vCritical() << "Log directory" << path
                    << qUtf8Printable(QStringLiteral("belongs to another user (uid %1) and will not be used").arg(uint(status.st_uid)));
    } else if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRWXU) != 0) {
        vCritical() << "Could not make log directory" << path << "private -" << qUtf8Printable(qt_error_string(errno));
    } else {
        usable = true;
    }
    ::close(fd);
    return usable;
}

QString Logger::openLogFile()
{
    // Cleared so an errno left over from earlier is not reported as the cause.
    errno = 0;
    if (platform()->filesystemFunctions().openFileSafely(m_logFile, QFile::WriteOnly | QFile::Append | QFile::Text | QFile::Unbuffered,
                                                          QFile::ReadOwner | QFile::WriteOwner)) {
        return {};
    }
    const auto error = errno;

    // What is at the name now tells more than the error of the open call.
    struct stat status{};
    // lstat does not follow links, so a link is reported as such.
    if (::lstat(QFile::encodeName(m_logFile->fileName()).constData(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return QStringLiteral("is a symlink and will not be written to for security reasons");
        }
        if (!S_ISREG(status.st_mode)) {
            return QStringLiteral("is not a regular file and will not be written to");
        }
        if (status.st_uid != ::geteuid()) {
            return QStringLiteral("belongs to another user (uid %1) and will not be written to").arg(uint(status.st_uid));
        }
    }
    return error != 0 ? QStringLiteral("could not be opened for writing: %1").arg(qt_error_string(error))
                      : QStringLiteral("could not be opened for writing");
}

// Runs with the output mutex held; if opening fails, the file is dropped and later lines go only
// to stderr and the native system.
void Logger::reopenLogFile()
{
    const auto failure = openLogFile();
    if (failure.isEmpty()) {
        return;
    }

    // The output mutex is held here, so the line goes out directly instead of through Qt.
    const auto fileName = m_logFile->fileName();
    dropLogFile();
    outputMessage(formatMessage(LogLevel::Critical, QString::fromUtf8(CorlanCore::shortenFuncinfo(Q_FUNC_INFO)) +
                                                        QLatin1Char(' ') + fileName + QLatin1Char(' ') + failure));
}

// m_logFile must not be null here.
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

// Without rotation, the full file is deleted and a fresh one opened, so its content is lost.
void Logger::clearLogFile()
{
    closeLogFile();
    m_logFile->remove();
    reopenLogFile();
}

void Logger::rotateLogFile()
{
    // Needs a rotation count of at least 1 and an open log file.
    if (m_logFileRotationCount < 1 || m_logFile == nullptr) {
        return;
    }

    closeLogFile();

    const QFileInfo logFileInfo(*m_logFile);
    const auto logFilePath = logFileInfo.absoluteFilePath();
    auto logDir = logFileInfo.absoluteDir();

    // Rotated files are ordered by their number, not by their name: ".10" is older than ".2".
    QList<int> rotatedNumbers;
    // Entries named "<log>.<suffix>" whose suffix is not a non-negative number, e.g.
    // "app.log.old", are deleted.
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

    // With a count of 3 and files .0, .1, .2 and .5: .5 and .2 are removed, .1 becomes .2, .0
    // becomes .1, and the current file becomes .0.
    while (rotatedNumbers.size() >= m_logFileRotationCount) {
        QFile::remove(rotatedPath(rotatedNumbers.takeLast()));
    }

    // Highest number first, so no rename overwrites a file not yet moved.
    for (auto it = rotatedNumbers.crbegin(); it != rotatedNumbers.crend(); ++it) {
        QFile::rename(rotatedPath(*it), rotatedPath(*it + 1));
    }

    QFile::rename(logFilePath, rotatedPath(0));

    reopenLogFile();
}

void Logger::writeMessage(LogLevel level, const QString& message)
{
    QMutexLocker outputLock(&m_outputMutex);

    // An identical message at the same level is only counted; the next different one first writes
    // the count at the earlier level.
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

// Gives "<date>T<time>.<ms>: [WARN] text" plus a newline; the message is trimmed, and a level
// outside the five cases gives empty brackets.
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

    // Flushed after every line so the file is current; the size is checked after the write, so the
    // line that crosses the limit is still in the rotated file.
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
    // The instance mutex is held for the whole call, so the destructor cannot clear the instance
    // while a message is being logged.
    QMutexLocker instanceLock(&s_instanceMutex);

    // Messages over 16384 characters are dropped whole, not cut.
    if (s_instance == nullptr || message.size() > MaximumMessageSize) {
        return;
    }

    auto level = LogLevel::Warning;
    switch (messageType) {
    case QtDebugMsg: level = LogLevel::Debug; break;
    case QtInfoMsg: level = LogLevel::Info; break;
    case QtWarningMsg: level = LogLevel::Warning; break;
    // Qt's critical maps to Error and fatal to Critical, one step below their names.
    case QtCriticalMsg: level = LogLevel::Error; break;
    case QtFatalMsg: level = LogLevel::Critical; break;
    }

    // Qt's word that the platform lacks something (the offscreen one cannot raise a window or grab
    // the input) tells nothing wrong with the program: a window of it runs there all the same.
    if (level == LogLevel::Warning && message.startsWith(QLatin1String("This plugin does not support"))) {
        level = LogLevel::Debug;
    }

    QString text = message;
    // Messages of any category but "default" get a prefix, e.g. "[qt.network] text".
    if (context.category && qstrcmp(context.category, "default") != 0) {
        text = QStringLiteral("[%1] ").arg(QLatin1String(context.category)) + message;
    }

    s_instance->log(level, text);
}
