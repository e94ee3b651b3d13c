#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QIODevice;

// One HTTP/1.1 GET for the updater over a socket of its own. Qt's network access keeps whatever
// a server sends before the end of its headers; here every byte counts against a limit: the
// status line and headers against MaximumHeaderSize, the body against the caller's size or
// device. Redirects are followed unless they go from HTTPS to plain HTTP; certificates are
// verified by the given configuration. It waits in a local event loop.
class LbxHttpGet
{
public:
    static constexpr qint64 MaximumHeaderSize = 64 * 1024;
    static constexpr int MaximumRedirects = 50;

    struct Request
    {
        QUrl url;
        QByteArray userAgent;
        QSslConfiguration ssl;
        // The whole GET, redirects included.
        int timeoutMs = 30000;
        // No byte moving for this long ends the GET as well.
        int transferTimeoutMs = 60000;
        // Where the body goes as it arrives; without one it is collected.
        QIODevice* device = nullptr;
        // A collected body's limit; negative: none.
        qint64 maxSize = -1;
    };

    enum class Failure {
        None,
        WriteFailed,
        TooLarge,
        Transfer
    };

    struct Result
    {
        Failure failure = Failure::Transfer;
        // The status of the last answer; 0 when none arrived.
        int status = 0;
        // What went wrong, for Failure::Transfer; a peer's own words in it are made printable.
        QString errorText;
        QByteArray body;
    };

    static Result get(const Request& request);
};
