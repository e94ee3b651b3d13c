#pragma once

#include <QStringList>
#include <QtGlobal>

// Records the log messages of its lifetime and passes them on to the handler that was installed
// before it (the core's logger). Build it after the core and drop it before the core.
class LogCapture
{
public:
    LogCapture()
    {
        s_messages.clear();
        s_previousHandler = qInstallMessageHandler(handler);
    }

    ~LogCapture()
    {
        qInstallMessageHandler(s_previousHandler);
    }

    // How many messages contained the text.
    static int count(const QString& text)
    {
        return int(std::count_if(s_messages.cbegin(), s_messages.cend(),
                                 [&text](const QString& message) { return message.contains(text); }));
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_messages.append(message);
        if (s_previousHandler) {
            s_previousHandler(type, context, message);
        }
    }

    static inline QStringList s_messages;
    static inline QtMessageHandler s_previousHandler{nullptr};
};
