/*
 * Serves the controller's per-computer resources: whether a host is reachable, its screen as an
 * encoded image, its features with their state, and its user and session. Every handler except
 * getHostState obtains the computer's connection with its control interface locked. The connection
 * is wrapped in a LockedConnection, so the lock is released on every return. setFeatureStatus
 * first validates the connection, the feature and the data, then locks. It gives the lock up again
 * before the feature manager runs in the worker thread, which takes interface locks of its own.
 */
#include <QImageWriter>
#include <QTcpSocket>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "HttpApiConnection.h"
#include "HttpApiController.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformPluginInterface.h"

namespace
{

// A decimal text within the int range, else 0.
int decimalParameter(const QVariant& value)
{
    bool ok = false;
    const auto number = value.toString().toInt(&ok, 10);
    return ok ? number : 0;
}

// The uid as bare hexadecimal groups, without the surrounding braces.
QString uidText(QUuid uid)
{
    return uid.toString(QUuid::WithoutBraces);
}

}

// Releases the interface lock that lookupConnection() took, on every path out of an operation.
class LockedConnection
{
public:
    explicit LockedConnection(QSharedPointer<HttpApiConnection> connection) :
        m_connection(std::move(connection))
    {
    }

    ~LockedConnection()
    {
        // Does nothing if unlock() already ran, so an early explicit unlock is never undone or
        // repeated here.
        unlock();
    }

    // A copy would unlock the same interface a second time when both copies are destroyed.
    LockedConnection(const LockedConnection&) = delete;
    LockedConnection& operator=(const LockedConnection&) = delete;

    void unlock()
    {
        if (m_connection) {
            m_connection->controlInterface()->unlock();
            // The reset makes a second call a no-op, and afterwards both operator-> and
            // connection() give null.
            m_connection.reset();
        }
    }

    HttpApiConnection* operator->() const
    {
        return m_connection.get();
    }

    const QSharedPointer<HttpApiConnection>& connection() const
    {
        return m_connection;
    }

private:
    QSharedPointer<HttpApiConnection> m_connection;
};

HttpApiController::Response HttpApiController::getHostState(const Request& request, const QString& host)
{
    Q_UNUSED(request)

    countApiRequest();

    // The configured port is cut to its low 16 bits to fit a TCP port.
    const auto port = quint16(CorlanCore::instance()->configuration()->corlanServerPort() & 0xffff);

    QTcpSocket socket;
    // A connection to the computer's own server port counts as online. Only if it does not answer
    // within HostStateConnectTimeout is the host pinged.
    socket.connectToHost(host, port);
    if (socket.waitForConnected(HostStateConnectTimeout)) {
        return QVariantMap{{keyName(Key::State), QStringLiteral("online")}};
    }
    // Drops the pending connection attempt before the ping, so the socket leaves nothing open
    // while the ping waits.
    socket.abort();

    if (CorlanCore::instance()->platformPlugin()->networkFunctions().ping(host) ==
        PlatformNetworkFunctions::PingResult::Reachable) {
        return QByteArrayLiteral("up");
    }

    return QVariantMap{{keyName(Key::State), QStringLiteral("down")}};
}

QSize HttpApiController::framebufferSize(int requestedWidth, int requestedHeight, QSize framebufferSize)
{
    // Everything is computed in 64 bits, so products such as w * fbHeight cannot overflow int
    // before the division.
    const qint64 w = requestedWidth;
    const qint64 h = requestedHeight;
    const qint64 fbWidth = framebufferSize.width();
    const qint64 fbHeight = framebufferSize.height();

    // With both sides requested, the size is taken as given and the aspect ratio is not kept.
    if (w > 0 && h > 0) {
        return {int(w), int(h)};
    }
    if (w > 0) {
        // An empty framebuffer gives no ratio to scale by. The requested width is combined with
        // the framebuffer height, and no division by zero happens.
        if (fbWidth == 0 || fbHeight == 0) {
            return {int(w), int(fbHeight)};
        }
        // Width only: the image is never enlarged. For example, 800 against 1920x1080 gives
        // 800x(800*1080/1920) = 800x450, while 2000 gives back 1920x1080.
        return fbWidth <= w ? framebufferSize : QSize(int(w), int(w * fbHeight / fbWidth));
    }
    if (h > 0) {
        if (fbWidth == 0 || fbHeight == 0) {
            return {int(fbWidth), int(h)};
        }
        // Height only: 540 against 1920x1080 gives (540*1920/1080)x540 = 960x540. Asking for more
        // height than the framebuffer has makes the width exceed fbWidth, and the framebuffer size
        // is returned unscaled.
        const auto width = h * fbWidth / fbHeight;
        return width <= fbWidth ? QSize(int(width), int(h)) : framebufferSize;
    }
    // With neither side positive, the result is an invalid QSize.
    return {-1, -1};
}

HttpApiController::Response HttpApiController::getFramebuffer(const Request& request)
{
    Response error;
    // connectionForRequest fills the error and returns a null pointer when the request names no
    // usable connection. The error is then returned as is.
    LockedConnection connection(connectionForRequest(request, error));
    if (!connection.connection()) {
        return error;
    }

    const auto& controlInterface = connection->controlInterface();
    if (!controlInterface->hasValidFramebuffer()) {
        return Response(Error::FramebufferNotAvailable);
    }

    // A relaxed atomic increment: it only counts and orders nothing else.
    m_framebufferRequests.fetchAndAddRelaxed(1);

    // Bounded before use: a huge size would allocate a huge image, and compression is multiplied.
    const auto width = std::min(request.data.value(keyName(Key::Width)).toInt(), MaximumImageDimension);
    // Text that is not a number reads as 0, and a value of 0 or below later counts as not given.
    const auto height = std::min(request.data.value(keyName(Key::Height)).toInt(), MaximumImageDimension);
    // Compression is limited to the range 0 to 9, while quality is passed on unbounded; both read
    // as 0 when absent or not decimal.
    const auto compression = std::clamp(decimalParameter(request.data.value(keyName(Key::Compression))), 0, 9);
    const auto quality = decimalParameter(request.data.value(keyName(Key::Quality)));
    auto format = request.data.value(keyName(Key::Format)).toString().toUtf8();
    if (format.isEmpty()) {
        format = QByteArrayLiteral("png");
    }

    const auto size = framebufferSize(width, height, controlInterface->framebuffer().size());

    // The format is checked after the size has been computed, against the names QImageWriter can
    // write in this build.
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        return Response(Error::UnsupportedImageFormat);
    }

    const auto imageData = connection->encodedFramebufferData(size, format, compression, quality);
    if (imageData.isNull()) {
        // Encoding failures carry the connection's own error text alongside the error code.
        return Response(Error::FramebufferEncodingError, connection->lastEncodingError());
    }

    return imageData;
}

HttpApiController::Response HttpApiController::listFeatures(const Request& request)
{
    Response error;
    LockedConnection connection(connectionForRequest(request, error));
    if (!connection.connection()) {
        return error;
    }

    // Read once, so every feature in the list is compared with the same set.
    const auto activeFeatures = connection->controlInterface()->activeFeatures();

    QVariantList features;
    // Lists every feature the feature manager knows. Whether it is running comes from this
    // computer's interface alone.
    for (const auto& feature : CorlanCore::instance()->featureManager()->features()) {
        features.append(QVariantMap{{keyName(Key::Name), feature.name()},
                                    {keyName(Key::Uid), uidText(feature.uid())},
                                    {keyName(Key::ParentUid), uidText(feature.parentUid())},
                                    {keyName(Key::Active), activeFeatures.contains(feature.uid())}});
    }

    return features;
}

HttpApiController::Response HttpApiController::getFeatureStatus(const Request& request, const QString& featureUid)
{
    Response error;
    LockedConnection connection(connectionForRequest(request, error));
    if (!connection.connection()) {
        return error;
    }

    // A featureUid that is no valid uuid parses to the null uuid and so is reported as not active
    // unless that uuid is in the set.
    const auto active = connection->controlInterface()->activeFeatures().contains(QUuid::fromString(featureUid));
    return QVariantMap{{keyName(Key::Active), active}};
}

HttpApiController::Response HttpApiController::setFeatureStatus(const Request& request, const QString& featureUid)
{
    countApiRequest();

    // The connection, the feature and the data are checked before any lock is taken, so a rejected
    // request never locks the interface.
    const auto check = checkConnection(request);
    if (check.error != Error::NoError) {
        return check;
    }

    const auto featureCheck = checkFeature(featureUid);
    if (featureCheck.error != Error::NoError) {
        return featureCheck;
    }

    if (!request.data.contains(keyName(Key::Active))) {
        return Response(Error::InvalidData);
    }

    // The connection can vanish between the check and this lookup, which is why a null result is
    // handled again here.
    LockedConnection connection(lookupConnection(request));
    if (!connection.connection()) {
        return Response(Error::InvalidConnection);
    }

    // Any value that converts to true starts the feature, and everything else stops it.
    const auto operation = request.data.value(keyName(Key::Active)).toBool()
                               ? FeatureProviderInterface::Operation::Start
                               : FeatureProviderInterface::Operation::Stop;
    const auto arguments = request.data.value(keyName(Key::Arguments)).toMap();
    const ComputerControlInterfaceList computerControlInterfaces{connection->controlInterface()};
    const auto uid = QUuid::fromString(featureUid);

    // The worker thread takes interface locks itself (idle timers, pre-encoding): the lock is given
    // up before waiting for it, and the shared reference keeps the connection alive meanwhile.
    const auto keepAlive = connection.connection();
    connection.unlock();

    // Capturing by reference holds only because the call waits for the worker thread to finish
    // before returning.
    runInWorkerThread([&]() {
        CorlanCore::instance()->featureManager()->controlFeature(uid, operation, arguments,
                                                                 computerControlInterfaces);
    });

    // Success is an empty JSON object; the feature's own outcome is not reported.
    return QVariantMap{};
}

HttpApiController::Response HttpApiController::getUserInfo(const Request& request)
{
    Response error;
    LockedConnection connection(connectionForRequest(request, error));
    if (!connection.connection()) {
        return error;
    }

    const auto& controlInterface = connection->controlInterface();
    const auto login = controlInterface->userLoginName();
    // The full name is asked for only when someone is logged in, so without a login both fields
    // are empty.
    const auto fullName = login.isEmpty() ? QString() : controlInterface->userFullName();

    return QVariantMap{{keyName(Key::Login), login}, {keyName(Key::FullName), fullName}};
}

HttpApiController::Response HttpApiController::getSessionInfo(const Request& request)
{
    Response error;
    LockedConnection connection(connectionForRequest(request, error));
    if (!connection.connection()) {
        return error;
    }

    const auto& sessionInfo = connection->controlInterface()->sessionInfo();
    // Every field is copied from the interface's session info as it is at the time of the request.
    return QVariantMap{{keyName(Key::SessionId), sessionInfo.id},
                       {keyName(Key::SessionUptime), sessionInfo.uptime},
                       {keyName(Key::SessionClientAddress), sessionInfo.clientAddress},
                       {keyName(Key::SessionClientName), sessionInfo.clientName},
                       {keyName(Key::SessionHostName), sessionInfo.hostName}};
}
