#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTesselVnc)

// The one log call of the VNC server code: a printf-style message at a numeric level, handed to
// Qt's logging under the category "TesselVNC". A pending error of the calling thread (errno) turns
// the line into a critical one with the error's text appended, and is cleared by every call.
class VNCLog
{
public:
    static constexpr int BufferSize = 1024;
    static constexpr int ErrorTextSize = 1024;

    static void Print(int level, const char* format, ...)
#if defined(__GNUC__)
        // Callers pass texts built at run time; the checks would only see their first part.
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    static QtMsgType severity(int level);

    // "%1: %2" from a function signature and a message, as UTF-8.
    static QByteArray line(const char* signature, const char* message);
};

// Logs "<signature>: <message>" with the printf arguments of the message's placeholders.
#define vnclog(level, signature, message, ...) \
    VNCLog::Print(level, VNCLog::line(signature, message).constData(), ##__VA_ARGS__)
