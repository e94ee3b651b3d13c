#include <QMessageLogger>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "VNCLog.h"
#include "standin/System.h"

Q_LOGGING_CATEGORY(lcTesselVnc, "TesselVNC", QtDebugMsg)

QtMsgType VNCLog::severity(int level)
{
    switch (level) {
    case 1:
    case 2:
    case 5:
        return QtInfoMsg;
    case 3:
        return QtWarningMsg;
    case 4:
    case 6:
        return QtCriticalMsg;
    default:
        return QtDebugMsg;
    }
}

QByteArray VNCLog::line(const char* signature, const char* message)
{
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(signature), QString::fromUtf8(message)).toUtf8();
}

void VNCLog::Print(int level, const char* format, ...)
{
    const int pendingError = errno;

    char text[BufferSize];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts a longer message and always ends it with a terminator.
    vsnprintf(text, sizeof(text), format ? format : "", arguments);
    va_end(arguments);

    QByteArray message(text);
    QtMsgType type = severity(level);
    if (pendingError != 0) {
        auto errorText = standin::system::errorText(pendingError).toUtf8();
        if (errorText.isEmpty()) {
            errorText = QString::asprintf("error code 0x%08X", unsigned(pendingError)).toUtf8();
        }
        message += " --" + errorText.left(ErrorTextSize - 1);
        type = QtCriticalMsg;
    }

    const auto& category = lcTesselVnc();
    if (category.isEnabled(type)) {
        QMessageLogger logger(nullptr, 0, nullptr, category.categoryName());
        switch (type) {
        case QtInfoMsg:
            logger.info().noquote().nospace() << message.constData();
            break;
        case QtWarningMsg:
            logger.warning().noquote().nospace() << message.constData();
            break;
        case QtCriticalMsg:
            logger.critical().noquote().nospace() << message.constData();
            break;
        default:
            logger.debug().noquote().nospace() << message.constData();
            break;
        }
    }

    errno = 0;
}
