/*
 * Turns each printf-style call into one UTF-8 line, maps its numeric level to a Qt message type
 * and writes it under the lcTesselVnc category with no file, line or function attached. A
 * per-thread pending error is taken and cleared at the start of each Print; it adds its system
 * text to the line and raises it to critical.
 */
#include <QMessageLogger>

#include <cstdarg>
#include <cstdio>

#include "VNCLog.h"
#include "standin/System.h"

Q_LOGGING_CATEGORY(lcTesselVnc, "TesselVNC", QtDebugMsg)

namespace
{
// Thread-local, so an error set by one thread shows only in that thread's next line.
thread_local int pendingError = 0;
}

void VNCLog::SetPendingError(int error)
{
    pendingError = error;
}

int VNCLog::PendingError()
{
    return pendingError;
}

QtMsgType VNCLog::severity(int level)
{
    // Any level not listed, such as the 7, 9 and 10 the session code passes, is debug.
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
    const int error = pendingError;
    // Cleared before anything else, so the error is reported once even when the category filters
    // the line out.
    pendingError = 0;

    char text[BufferSize];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts a longer message and always ends it with a terminator.
    vsnprintf(text, sizeof(text), format ? format : "", arguments);
    va_end(arguments);

    QByteArray message(text);
    QtMsgType type = severity(level);
    if (error != 0) {
        auto errorText = standin::system::errorText(error).toUtf8();
        if (errorText.isEmpty()) {
            // With no system text the number is shown in hex: 13 becomes "error code 0x0000000D".
            errorText = QString::asprintf("error code 0x%08X", unsigned(error)).toUtf8();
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

}
