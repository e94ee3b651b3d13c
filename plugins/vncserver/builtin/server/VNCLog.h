#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTesselVnc)

// The one log call of the VNC server code: a printf-style message at a numeric level, handed to
// Qt's logging under the category "TesselVNC". A pending error of the calling thread turns the
// line into a critical one with the error's text appended, and is cleared by every call. The
// pending error is only what a failing call handed over (SetPendingError), never errno as it
// happens to be: successful calls leave errno at whatever an earlier one set.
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

    // The error (an errno value) of a call that has just failed, for the next line of this thread.
    static void SetPendingError(int error);
    static int PendingError();

    static QtMsgType severity(int level);

    // "%1: %2" from a function signature and a message, as UTF-8.
    static QByteArray line(const char* signature, const char* message);
};

// Logs "<signature>: <message>" with the printf arguments of the message's placeholders.
#define vnclog(level, signature, message, ...) \
    VNCLog::Print(level, VNCLog::line(signature, message).constData(), ##__VA_ARGS__)
