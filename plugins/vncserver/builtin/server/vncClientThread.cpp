/*
 * Runs the protocol side of one viewer session on its own thread: version exchange, VNC password
 * authentication, ServerInit, then a loop that reads and dispatches client messages until the
 * connection fails or a handler refuses a message. Init starts the thread, and run calls Serve,
 * which walks the stages in order and ends every path with vncServer::RemoveClient. A separate
 * watch thread shuts the socket down if authentication does not finish within the handshake
 * timeout. Handlers change the shared vncClient state, the encoder manager and the tracker under
 * the desktop's update lock, and most wrap their changes in DisableProtocol/EnableProtocol.
 */
#include "vncClientThread.h"

#include <netdb.h>
#include <unistd.h>

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dlfcn.h>

#include "../capture/vncBuffer.h"
#include "../capture/vncDesktop.h"
#include "../encoders/vncEncoder.h"
#include "TesselSrvAppMain.h"
#include "VNCLog.h"
#include "RfbWire.h"
#include "VSocket.h"
#include "VncAuthentication.h"
#include "standin/Desktop.h"
#include "standin/Users.h"
#include "vncClient.h"
#include "vncKeymap.h"
#include "vncPointer.h"
#include "vncServer.h"
#include "vncSettings.h"

namespace
{

using rfbWire::get16;
using rfbWire::get32;
using rfbWire::put16;
using rfbWire::put32;

// Function signatures passed to vnclog as the origin tag of each message.
constexpr char RunSignature[] = "virtual void vncClientThread::run(void*)";
constexpr char InitSocketSignature[] = "virtual bool vncClientThread::InitSocket()";
constexpr char InitVersionSignature[] = "virtual BOOL vncClientThread::InitVersion()";
constexpr char AuthVncSignature[] = "BOOL vncClientThread::AuthVnc(std::string&)";
constexpr char LogAuthResultSignature[] = "void vncClientThread::LogAuthResult(bool, bool)";

// Sent as exactly 12 bytes with no terminator, as the RFB version handshake requires.
constexpr char ServerVersion[] = "RFB 003.008\n";
constexpr char RejectedText[] = "Your connection has been rejected to many attempts.";
constexpr char MaxViewersText[] = "Max viewers reached";
constexpr char AuthenticationRejectedText[] = "authentication rejected";
// The logging library that learns the viewer's name, when it is installed beside the program.
constexpr char ViewerLogLibrary[] = "corlan-vncviewerlog.so";

// SetDesktopSize bodies: a screen record is 16 bytes, and at most 255 of them follow.
constexpr int DesktopSizeScreenBytes = 16;

// Falls back to a default-constructed vncSettings when none is current, so callers always get a
// usable reference.
const vncSettings& settings()
{
    static const vncSettings defaults;
    const auto* current = vncSettings::current();
    return current != nullptr ? *current : defaults;
}





// Milliseconds on the steady clock, cut to 32 bits, so the value wraps after about 49.7 days.
uint32_t tickCount()
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Only a whole decimal number from 1 to 3600000 (one hour) is taken from the handshake timeout
// environment variable; "0", "15s" or an unset variable give the built-in default.
int handshakeTimeoutMs()
{
    const char* value = getenv("CORLAN_VNC_HANDSHAKE_TIMEOUT_MS");
    if (value != nullptr) {
        char* end = nullptr;
        const long parsed = strtol(value, &end, 10);
        if (end != value && *end == 0 && parsed > 0 && parsed <= 3600000) {
            return int(parsed);
        }
    }
    return vncClientThread::HandshakeTimeoutMs;
}

// Every address of this host, as "a.b.c.d, e.f.g.h"; the failure texts when there is none.
std::string localAddressList(size_t limit)
{
    // Failure texts begin with 'H' or 'I'; DesktopName relies on those first letters to tell them
    // apart from a real list.
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) {
        return "Host name unavailable";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return "IP address unavailable";
    }
    std::string list;
    // Each entry is read as an IPv4 address, since hints ask for AF_INET only; s_addr is in
    // network order, so its bytes print in dotted order.
    for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address->sin_addr.s_addr);
        char text[32];
        snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        std::string piece = list.empty() ? text : std::string(", ") + text;
        if (list.size() + piece.size() >= limit) {
            piece.resize(limit > list.size() + 1 ? limit - list.size() - 1 : 0);
        }
        list += piece;
    }
    freeaddrinfo(found);
    return list;
}

}

vncClientThread::~vncClientThread()
{
    // The watch thread uses the socket, so it is stopped before the protocol thread is joined.
    StopHandshakeWatch();
    join();
}

BOOL vncClientThread::Init(vncClient* owner, vncServer* srv, VSocket* sock, BOOL skip, BOOL out)
{
    client = owner;
    server = srv;
    socket = sock;
    skipHostCheck = skip;
    outgoing = out;
    // A session starts out not kept; Kill may set it later.
    keepSession = 0;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // The thread could not start: the caller sees FALSE and no member thread exists to join.
        return FALSE;
    }
    return TRUE;
}

void vncClientThread::join()
{
    if (m_thread.joinable()) {
        // join can run on the session's own thread; joining itself would throw std::system_error,
        // so the thread is detached instead.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

void vncClientThread::StartHandshakeWatch()
{
    {
        // Cleared under the lock before the watcher starts, so a completion left over from an
        // earlier watch cannot end this wait early.
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_watchDone = false;
    }
    const int timeout = handshakeTimeoutMs();
    m_watch = std::thread([this, timeout] {
        std::unique_lock<std::mutex> guard(m_watchLock);
        // wait_for with a predicate returns false only when the timeout passed while m_watchDone
        // was still false.
        if (!m_watchSignal.wait_for(guard, std::chrono::milliseconds(timeout), [this] { return m_watchDone; })) {
            // A connection that holds an id without authenticating is let go; its reads fail.
            vnclog(3, RunSignature, "no authentication within %d ms, closing the connection\n", timeout);
            // Shutting the socket down makes the protocol thread's blocked reads fail, which ends
            // the handshake stage it is in.
            socket->Shutdown();
        }
    });
}

void vncClientThread::StopHandshakeWatch()
{
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        // Set under the watch lock so the watcher's predicate cannot miss it between a check and
        // the wait.
        m_watchDone = true;
    }
    m_watchSignal.notify_all();
    // The joinable check makes repeat calls harmless; the error paths, the success path and the
    // destructor all call this.
    if (m_watch.joinable()) {
        m_watch.join();
    }
}

void vncClientThread::run()
{
    Serve();
    // The session object stays with the server until it is reaped; the viewer learns at once that
    // the connection is over.
    socket->Shutdown();
}

void vncClientThread::Serve()
{
    vnclog(2, RunSignature, "client connected : %s (%hd)\n", client->clientName.c_str(), client->clientId);
    startDesktop = standin::desktops::threadDesktop();
    // The attempt counts as a failed logon until it is cleared. It is cleared on success, or on
    // failure when no challenge was ever sent, so only viewers that received a challenge and then
    // failed leave a record.
    server->RecordFailedLogon(client->clientAddress.c_str());

    // The watch covers version exchange and authentication, and each exit from those stages stops
    // it.
    StartHandshakeWatch();
    // Its result is not checked; InitSocket returns true even when setting the timeout fails.
    InitSocket();
    if (!InitVersion()) {
        StopHandshakeWatch();
        server->RemoveClient(client->clientId);
        return;
    }
    vnclog(9, RunSignature, "negotiated version\n");
    if (!InitAuthenticate()) {
        StopHandshakeWatch();
        // challengeSent is set by AuthVnc right after the challenge goes out.
        if (!client->challengeSent) {
            server->ClearFailedLogons(client->clientAddress.c_str());
        }
        // Tracker additions may have made an update thread once the server counted the session
        // as authenticated.
        client->StopUpdateThread();
        server->RemoveClient(client->clientId);
        return;
    }
    StopHandshakeWatch();
    server->ClearFailedLogons(client->clientAddress.c_str());
    vnclog(9, RunSignature, "authenticated connection\n");
    client->connectTick = tickCount();

    vncBuffer* buffer = client->GetBuffer();
    vncDesktop* desktop = client->GetDesktop();
    if (buffer == nullptr || desktop == nullptr) {
        client->StopUpdateThread();
        server->RemoveClient(client->clientId);
        return;
    }
    // A later viewer takes the capture geometry already set up on the shared desktop and leaves
    // the buffer scale alone. Only the first viewer resets the scale, under the update lock
    // because the capture loop shares it.
    if (server->AuthClientCountAboveOne()) {
        client->pointerOriginX = desktop->m_captureOrigin.dx;
        client->pointerOriginY = desktop->m_captureOrigin.dy;
        client->pointerAbsolute = desktop->m_monitorCount == 1;
        client->SetScreenOffset(desktop->m_monitorOffset.dx, desktop->m_monitorOffset.dy);
    } else {
        RecursiveMutexLock locker(client->GetUpdateLock());
        buffer->SetScale(settings().DefaultScale);
    }
    client->screenRect = buffer->GetViewerRect();
    // Clamped to at least 1 because coordinates are divided by it.
    client->scale = std::max(buffer->GetScale(), 1);

    if (!SendServerInit()) {
        client->StopUpdateThread();
        server->RemoveClient(client->clientId);
        return;
    }
    vnclog(9, RunSignature, "sent pixel format to client\n");

    ServeMessages();
    // Reached whether the message loop ended normally or on an error; it does the cleanup that the
    // early exits do inline.
    EndSession();
}

bool vncClientThread::InitSocket()
{
    // A timeout of 0 is applied; failure is only logged and the handshake goes on.
    if (!socket->SetTimeout(0)) {
        vnclog(5, InitSocketSignature, "failed to set socket timeout(%d)\n", 0);
    }
    return true;
}

BOOL vncClientThread::InitVersion()
{
    for (;;) {
        majorVersion = 0;
        minorVersion = 0;
        char version[13] = {};
        if (strcmp(client->presetVersion, "0.0.0.0") != 0 && client->presetVersion[0] != 0) {
            memcpy(version, client->presetVersion, 12);
        } else if (!socket->SendExact(ServerVersion, 12) || !socket->ReadExact(version, 12)) {
            Reconnect();
            return FALSE;
        }
        // A keepalive text in place of a version starts the exchange again, and the server version
        // is sent once more.
        if (strncmp(version, "REP", 3) == 0) {
            vnclog(1, InitVersionSignature, "Keepalive received\n");
            continue;
        }
        if (strncmp(version, "RFB", 3) == 0) {
            if (sscanf(version, "RFB %03d.%03d\n", &majorVersion, &minorVersion) != 2) {
                return FALSE;
            }
            // Any minor version is accepted here. InitAuthenticate refuses minor versions up to 6,
            // and SendConnectionFailed picks its layout from minorVersion.
            return majorVersion == 3;
        }
        return FALSE;
    }
}

bool vncClientThread::Reconnect()
{
    // No session of this server carries reconnection data.
    return false;
}

BOOL vncClientThread::InitAuthenticate()
{
    VNCLog::Print(9, "Entered InitAuthenticate\n");

    // A host the server rejects gets the failure reason before security negotiation starts.
    if (server->VerifyHost(socket->GetPeerName()) == vncServer::aqrReject) {
        VNCLog::Print(-1, "Blacklisten: connection has been rejected");
        SendConnectionFailed(RejectedText);
        return FALSE;
    }
    // Minor versions 6 and below end here without a reply.
    if (minorVersion <= 6) {
        return FALSE;
    }
    std::vector<uint8_t> doneTypes;
    if (!NegotiateSecurity(doneTypes, false)) {
        return FALSE;
    }
    // The unsigned comparison makes MaxViewers 0 mean no limit, because 0-1 becomes 0xFFFFFFFF.
    // With MaxViewers 2 and two viewers already authenticated, 1 < 2 and this one is refused; the
    // current session is not yet counted at this point.
    if (uint32_t(settings().MaxViewers - 1) < uint32_t(server->AuthClientCount())) {
        SendConnectionFailed(MaxViewersText);
        return FALSE;
    }

    // Flag 0x02 means a name follows as one length byte and up to 254 bytes of text; 0x04 means
    // that text is UTF-16.
    uint8_t flags = 0;
    if (!socket->ReadExact(reinterpret_cast<char*>(&flags), 1)) {
        return FALSE;
    }
    if (flags & 0x02) {
        uint8_t length = 0;
        if (!socket->ReadExact(reinterpret_cast<char*>(&length), 1) || length == 255) {
            return FALSE;
        }
        char text[256] = {};
        if (length > 0 && !socket->ReadExact(text, length)) {
            return FALSE;
        }
        if (flags & 0x04) {
            // The bytes are read as UTF-16 units in host byte order, length/2 of them.
            const auto* units = reinterpret_cast<const char16_t*>(text);
            const QByteArray utf8 = QString::fromUtf16(units, length / 2).toUtf8();
            // A name whose UTF-8 form does not fit is cut at a character boundary.
            int size = int(std::min<qsizetype>(utf8.size(), 255));
            // Steps back over UTF-8 continuation bytes (10xxxxxx). If utf8 has 300 bytes and byte
            // 255 continues a character, size drops until it points at the start of that
            // character, so the name never ends in half a character.
            while (size > 0 && size < utf8.size() && (uint8_t(utf8[size]) & 0xC0) == 0x80) {
                --size;
            }
            memcpy(client->clientInitName, utf8.constData(), size_t(size));
            client->clientInitName[size] = 0;
        } else {
            memcpy(client->clientInitName, text, length);
            client->clientInitName[length] = 0;
        }
    }

    if (client->clientInitName[0] != 0) {
        // The logging library is optional: when it is missing or lacks the entry point, nothing
        // happens. It is loaded and released for each viewer that sends a name.
        const std::string path = companionLibraryPath(ViewerLogLibrary);
        if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            using LogFunction = void (*)(const char*, const char*);
            if (auto function = reinterpret_cast<LogFunction>(dlsym(library, "LOGEXTRAINFOV2"))) {
                function(client->clientInitName, settings().loggingComponent);
            }
            dlclose(library);
        }
    }

    // Only here does the server count the session as authenticated.
    return server->Authenticated(client->clientId);
}

BOOL vncClientThread::NegotiateSecurity(std::vector<uint8_t>& doneTypes, bool chained)
{
    // The RFB 3.7+ list of security types: a count of 1, then type 2 (VNC authentication). Any
    // other reply ends the handshake.
    const uint8_t offered[2] = {1, 2};
    uint8_t choice = 0;
    if (!socket->SendExactQueue(reinterpret_cast<const char*>(offered), 2) || !socket->FlushQueue()
        || !socket->ReadExact(reinterpret_cast<char*>(&choice), 1)) {
        return FALSE;
    }
    if (choice != 2) {
        return FALSE;
    }
    std::string reason;
    const BOOL ok = AuthVnc(reason);
    VNCLog::Print(-1, "Vnc password success = %d", ok);
    LogAuthResult(ok != 0, chained);

    // A zero SecurityResult means success. On failure the result is 1, followed by a
    // length-prefixed reason text.
    uint8_t result[4] = {};
    if (ok) {
        doneTypes.push_back(choice);
        return socket->SendExactQueue(reinterpret_cast<const char*>(result), 4) && socket->FlushQueue();
    }
    put32(result, 1);
    if (!socket->SendExactQueue(reinterpret_cast<const char*>(result), 4)) {
        return FALSE;
    }
    // AuthVnc never fills reason, so a failure always sends the fixed rejection text.
    if (reason.empty()) {
        VNCLog::Print(-1, "Authentication failed");
        reason = AuthenticationRejectedText;
    }
    uint8_t length[4];
    put32(length, uint32_t(reason.size()));
    if (socket->SendExactQueue(reinterpret_cast<const char*>(length), 4)) {
        socket->SendExact(reason.data(), VCard(reason.size()));
    }
    return FALSE;
}

BOOL vncClientThread::AuthVnc(std::string&)
{
    unsigned char challenge[crypto::VncAuthentication::ChallengeSize];
    crypto::VncAuthentication::makeChallenge(challenge);
    VNCLog::Print(9, "password authentication\n");

    if (!socket->SendExact(reinterpret_cast<const char*>(challenge), 16)) {
        vnclog(4, AuthVncSignature, "Failed to send challenge to client\n");
        return FALSE;
    }
    // Marks that a challenge went out; Serve uses this to decide whether a failure is kept as a
    // failed logon.
    client->challengeSent = 1;
    unsigned char response[16];
    if (!socket->ReadExact(reinterpret_cast<char*>(response), 16)) {
        vnclog(4, AuthVncSignature, "Failed to receive challenge response from client\n");
        return FALSE;
    }
    // The challenge is encrypted in place with the configured password; the check below compares
    // the result with the viewer's response.
    if (!crypto::VncAuthentication::encryptChallenge(challenge, settings().passwd, vncSettings::PasswordSize)) {
        vnclog(4, AuthVncSignature, "Failed to encrypt challenge\n");
        return FALSE;
    }

    // The differences over all 16 bytes are ORed together, so the loop never stops early on the
    // first mismatch.
    uint8_t difference = 0;
    for (int i = 0; i < 16; ++i) {
        difference |= uint8_t(challenge[i] ^ response[i]);
    }
    return difference == 0 ? TRUE : FALSE;
}

void vncClientThread::LogAuthResult(bool success, bool)
{
    if (success) {
        vnclog(9, LogAuthResultSignature, "authentication succeeded\n");
    } else {
        vnclog(3, LogAuthResultSignature, "authentication failed\n");
    }
}

void vncClientThread::SendConnectionFailed(const char* reason)
{
    // From 3.7 a failure is a zero count of security types; older viewers get a 4-byte zero
    // security type. The length and reason text follow in both cases.
    if (minorVersion >= 7) {
        const char none = 0;
        if (!socket->SendExactQueue(&none, 1)) {
            return;
        }
    } else {
        uint8_t zero[4] = {};
        if (!socket->SendExactQueue(reinterpret_cast<const char*>(zero), 4)) {
            return;
        }
    }
    uint8_t length[4];
    put32(length, uint32_t(strlen(reason)));
    if (!socket->SendExactQueue(reinterpret_cast<const char*>(length), 4)) {
        return;
    }
    socket->SendExact(reason, VCard(strlen(reason)));
}

std::string vncClientThread::DesktopName()
{
    std::string name;
    const QString computer = standin::users::computerName();
    const bool haveName = !computer.isEmpty();
    if (haveName) {
        // Lowercased and cut to 304 characters.
        name = computer.toLower().toStdString().substr(0, 304);
    } else {
        name = "TesselSrv";
    }
    if (!haveName || name.find('.') == std::string::npos) {
        const std::string list = localAddressList(256);
        if (list.size() > 3 && list[0] != 'H' && list[0] != 'I') {
            name += " ( " + list + " )";
        }
    }
    name += " - ";
    name += "service mode";
    return name;
}

bool vncClientThread::SendServerInit()
{
    const std::string name = DesktopName();
    const rfbPixelFormat format = client->GetBuffer()->GetLocalFormat();
    // ServerInit layout: width and height, the 16-byte pixel format at offsets 4 to 19 (its
    // padding stays zero), the name length at 20, then the name.
    uint8_t init[24] = {};
    // The size comes from the viewer rectangle, which already reflects the buffer scale.
    put16(init, uint32_t(client->screenRect.right - client->screenRect.left));
    put16(init + 2, uint32_t(client->screenRect.bottom - client->screenRect.top));
    init[4] = format.bitsPerPixel;
    init[5] = format.depth;
    init[6] = format.bigEndian;
    init[7] = format.trueColour;
    put16(init + 8, format.redMax);
    put16(init + 10, format.greenMax);
    put16(init + 12, format.blueMax);
    init[14] = format.redShift;
    init[15] = format.greenShift;
    init[16] = format.blueShift;
    put32(init + 20, uint32_t(name.size()));
    return socket->SendExactQueue(reinterpret_cast<const char*>(init), 24)
        && socket->SendExact(name.data(), VCard(name.size()));
}

void vncClientThread::ServeMessages()
{
    // Serving starts: the whole screen is due once.
    client->running = 1;
    client->EnableProtocol();
    {
        RecursiveMutexLock locker(client->GetUpdateLock());
        // Queues the whole screen and wakes the update thread, so the viewer's first update
        // request finds a full picture waiting.
        client->tracker.add_changed(rfb::Region2D(client->screenRect));
        client->TriggerUpdateThread();
    }

    bool first = true;
    while (client->running) {
        // When the input desktop is no longer selected, this thread switches to it again; if the
        // switch fails, the session ends.
        if (InputDesktopSelected() == 0) {
            vnclog(3, RunSignature, "vncClientThread \n");
            if (!desktopSelector::SelectDesktop(nullptr, &ownDesktop)) {
                break;
            }
        }
        if (vncDesktop* desktop = client->GetDesktop()) {
            // first is true only on the first pass through the loop.
            desktop->RefreshInputBlocking(first);
        }
        first = false;

        uint8_t type = 0;
        if (!socket->ReadExact(reinterpret_cast<char*>(&type), 1)) {
            client->running = 0;
            break;
        }
        bool ok = true;
        // Dispatch by RFB client message type. Each handler reads its message's whole body, so the
        // next byte read is the start of the next message.
        switch (type) {
        case 0:
            ok = HandleSetPixelFormat();
            break;
        case 2:
            HandleSetEncodings();
            ok = client->running != 0;
            break;
        case 3: {
            // The type byte is kept at message[0], so HandleUpdateRequest sees the full 10-byte
            // FramebufferUpdateRequest.
            uint8_t message[10] = {type};
            ok = socket->ReadExact(reinterpret_cast<char*>(message + 1), 9) && client->HandleUpdateRequest(message);
            break;
        }
        case 4: {
            uint8_t body[7] = {};
            if (socket->ReadExact(reinterpret_cast<char*>(body), 7)) {
                // KeyEvent body: down flag, two padding bytes, then the 32-bit keysym at offset 3.
                InjectKeysym(get32(body + 3), body[0] != 0);
            }
            if (vncDesktop* desktop = client->GetDesktop()) {
                desktop->TriggerUpdate();
            }
            break;
        }
        case 5: {
            uint8_t body[5] = {};
            if (socket->ReadExact(reinterpret_cast<char*>(body), 5)) {
                // A snapshot of this session's scale and offsets, for translating viewer
                // coordinates to desktop ones.
                PointerSessionContext context;
                context.scale = client->scale;
                context.screenOffsetX = client->screenOffsetX;
                context.screenOffsetY = client->screenOffsetY;
                context.pointerOriginX = client->pointerOriginX;
                context.pointerOriginY = client->pointerOriginY;
                context.pointerAbsolute = client->pointerAbsolute != 0;
                context.tightRequested = client->tightRequested;
                // PointerEvent body: button mask, then 16-bit x and y.
                InjectPointerEvent(server, context, client->pointerState, body[0], get16(body + 1), get16(body + 3));
            }
            if (vncDesktop* desktop = client->GetDesktop()) {
                desktop->TriggerUpdate();
            }
            break;
        }
        case 6:
            ok = DropCutText();
            break;
        case 8:
        case 15:
            ok = HandleScaleRequest(type);
            break;
        case 251:
            ok = DropSetDesktopSize();
            break;
        // An unknown type has no known length, so the next message boundary cannot be found and
        // the session ends.
        default:
            ok = false;
            break;
        }
        if (!ok) {
            client->running = 0;
        }
    }
}

bool vncClientThread::HandleSetPixelFormat()
{
    uint8_t body[19];
    if (!socket->ReadExact(reinterpret_cast<char*>(body), 19)) {
        return false;
    }
    // The 19-byte body holds 3 padding bytes and then the 16-byte pixel format.
    const uint8_t* p = body + 3;
    rfbPixelFormat format{};
    format.bitsPerPixel = p[0];
    format.depth = p[1];
    format.bigEndian = p[2];
    format.trueColour = p[3];
    format.redMax = get16(p + 4);
    format.greenMax = get16(p + 6);
    format.blueMax = get16(p + 8);
    format.redShift = p[10];
    format.greenShift = p[11];
    format.blueShift = p[12];
    format.pad1 = p[13];
    format.pad2 = uint16_t((p[14] << 8) | p[15]);

    client->DisableProtocol();
    bool ok = true;
    {
        RecursiveMutexLock locker(client->GetUpdateLock());
        // The encoder judges the format before it is stored; a refused one changes nothing and
        // ends this session only.
        if (!client->encodeMgr.SetClientFormat(format)) {
            vnclog(3, RunSignature, "remote pixel format invalid\n");
            ok = false;
        } else {
            if (vncBuffer* buffer = client->GetBuffer()) {
                // A format with pad1 equal to 1 turns greyscale on in the buffer; any other value
                // turns it off.
                buffer->EnableGreyScale(format.pad1 == 1 ? 1 : 0);
            }
            // Set so that the palette is sent again for the new format.
            client->paletteChanged = 1;
        }
    }
    client->EnableProtocol();
    return ok;
}

void vncClientThread::HandleSetEncodings()
{
    // Maps a quality level 0 to 9 to a fine quality and a subsampling. Encoding -27 gives level 5,
    // so fine quality 77 and subsampling 2.
    static const int fineQuality[10] = {15, 29, 41, 42, 62, 77, 79, 86, 92, 100};
    static const int subsampling[10] = {1, 1, 1, 2, 2, 2, 0, 0, 0, 0};

    uint8_t head[3];
    if (!socket->ReadExact(reinterpret_cast<char*>(head), 3)) {
        client->running = 0;
        return;
    }
    const int count = get16(head + 1);
    vncEncodeMgr& mgr = client->encodeMgr;
    vncBuffer* buffer = client->GetBuffer();

    {
    // Every option is reset first, so the new list fully replaces the one before it.
    RecursiveMutexLock locker(client->GetUpdateLock());
    client->EnableCache(FALSE);
    mgr.SetQualityLevel(-1);
    mgr.SetFineQualityLevel(-1);
    mgr.SetSubsampling(0);
    mgr.SetCompressLevel(6);
    client->tightRequested = false;
    client->zrleRequested = false;
    mgr.EnableLastRect(FALSE);
    mgr.EnableXCursor(FALSE);
    mgr.EnableRichCursor(FALSE);
    if (buffer != nullptr) {
        buffer->RequestCursorResend();
    }
    client->cursorPosEnabled = 0;
    server->SetCursorFlag(FALSE);
    client->cursorShapePending = 0;
    client->cursorShapeSent = 0;
    }
    client->DisableProtocol();
    client->tracker.set_copy_tracking(false);

    const auto cursorShapesOn = [&] {
        if (buffer != nullptr) {
            buffer->RequestCursorResend();
        }
        server->SetCursorFlag(TRUE);
        if (vncDesktop* desktop = client->GetDesktop()) {
            desktop->ScheduleCursorShapeUpdate();
        }
    };

    bool accepted = false;
    // Pseudo-encodings change options as they come. Among the real encodings, the first one the
    // manager accepts is used and later ones are skipped, though ZRLE (16) and Tight (7) are still
    // noted.
    for (int i = 0; i < count; ++i) {
        uint8_t raw[4];
        if (!socket->ReadExact(reinterpret_cast<char*>(raw), 4)) {
            client->running = 0;
            break;
        }
        const int32_t encoding = int32_t(get32(raw));
        if (encoding == 1) {
            client->tracker.set_copy_tracking(true);
        } else if (encoding == -223) {
            // Pseudo-encodings -223 (DesktopSize) and -308 (ExtendedDesktopSize) allow size-change
            // reports.
            client->desktopSizeEnabled = 1;
        } else if (encoding == -308) {
            client->extDesktopSizeEnabled = 1;
        } else if (encoding == -65535) {
            client->EnableCache(TRUE);
            vnclog(9, RunSignature, "Cache protocol extension enabled\n");
        } else if (encoding >= -256 && encoding <= -247) {
            // -256 to -247 give compression levels 0 to 9, e.g. -250 gives 6.
            mgr.SetCompressLevel(encoding + 256);
            vnclog(9, RunSignature, "compression level requested: %d\n", encoding + 256);
        } else if (encoding >= -32 && encoding <= -23) {
            const int level = encoding + 32;
            mgr.SetQualityLevel(level);
            mgr.SetFineQualityLevel(fineQuality[level]);
            mgr.SetSubsampling(subsampling[level]);
            vnclog(9, RunSignature, "image quality level requested: %d\n", level);
        } else if (encoding >= -512 && encoding <= -412) {
            // -512 to -412 give fine quality 0 to 100; -768 to -763 give subsampling 0 to 5.
            mgr.SetFineQualityLevel(encoding + 512);
            vnclog(9, RunSignature, "fine-grained image quality level requested: %d\n", encoding + 512);
        } else if (encoding >= -768 && encoding <= -763) {
            mgr.SetSubsampling(encoding + 768);
            vnclog(9, RunSignature, "subsampling requested: %d\n", encoding + 768);
        } else if (encoding == -224) {
            mgr.EnableLastRect(TRUE);
            vnclog(9, RunSignature, "LastRect protocol extension enabled\n");
        } else if (encoding == -240) {
            mgr.EnableXCursor(TRUE);
            cursorShapesOn();
            vnclog(9, RunSignature, "X-style cursor shape updates enabled\n");
        } else if (encoding == -239) {
            mgr.EnableRichCursor(TRUE);
            cursorShapesOn();
            vnclog(9, RunSignature, "Full-color cursor shape updates enabled\n");
        } else if (encoding == -232) {
            client->cursorPosEnabled = 1;
            vnclog(9, RunSignature, "PointerPos protocol extension enabled\n");
        } else if (encoding == -32763) {
            vnclog(9, RunSignature, "IdleTime protocol extension enabled\n");
        } else {
            if (encoding == 16) {
                client->zrleRequested = true;
                vnclog(9, RunSignature, "ZRLE found \n");
            } else if (encoding == 7) {
                client->tightRequested = true;
                vnclog(9, RunSignature, "Tight found\n");
            }
            if (!accepted) {
                RecursiveMutexLock locker(client->GetUpdateLock());
                accepted = mgr.SetEncoding(CARD32(encoding), FALSE) != 0;
            }
        }
    }

    // When no listed encoding is accepted, raw (0) is used; if even raw fails, the session ends.
    if (!accepted) {
        vnclog(9, RunSignature, "defaulting to raw encoder\n");
        RecursiveMutexLock locker(client->GetUpdateLock());
        if (!mgr.SetEncoding(0, FALSE)) {
            vnclog(5, RunSignature, "failed to select raw encoder!\n");
            client->running = 0;
        }
    }
    // Without PointerPos, cursor shape updates are turned off again even when they were requested
    // in the list.
    if (!client->cursorPosEnabled) {
        server->SetCursorFlag(FALSE);
        client->cursorShapePending = 0;
        client->cursorShapeSent = 0;
        mgr.EnableXCursor(FALSE);
        mgr.EnableRichCursor(FALSE);
        if (buffer != nullptr) {
            buffer->RequestCursorResend();
        }
    }
    // With more than one viewer, the cache extension is turned off for every session.
    if (server->AuthClientCount() > 1) {
        server->DisableCacheForAll();
    }
    // Set last, once the encoder and its options are settled.
    client->encodingsReceived = 1;
    client->EnableProtocol();
}

bool vncClientThread::HandleScaleRequest(uint8_t type)
{
    // A type 15 request from the only viewer sets altScaleReply, even when the divisor turns out
    // to be ignored.
    if (type == 15 && !server->AuthClientCountAboveOne()) {
        client->altScaleReply = 1;
    }
    uint8_t body[3];
    if (!socket->ReadExact(reinterpret_cast<char*>(body), 3)) {
        return false;
    }
    const int divisor = body[0];
    // With several viewers, or a divisor outside 1 to 9, the body has been read and the request is
    // ignored without ending the session.
    if (server->AuthClientCountAboveOne() || divisor < 1 || divisor > 9) {
        return true;
    }
    client->scaleNumerator = divisor;
    client->scale = divisor;
    RecursiveMutexLock locker(client->GetUpdateLock());
    if (vncBuffer* buffer = client->GetBuffer()) {
        buffer->SetScale(divisor);
    }
    client->scalePending = 1;
    if (vncDesktop* desktop = client->GetDesktop()) {
        // The cursor rectangle is moved into the scaled space: with divisor 2, left 100 becomes
        // 50.
        desktop->m_cursorRect.left /= divisor;
        desktop->m_cursorRect.top /= divisor;
        desktop->m_cursorRect.right /= divisor;
        desktop->m_cursorRect.bottom /= divisor;
        // The whole screen is painted again at the new scale.
        desktop->RequestFullScreenUpdate();
    }
    client->TriggerUpdateThread();
    return true;
}

bool vncClientThread::DropCutText()
{
    uint8_t body[7];
    if (!socket->ReadExact(reinterpret_cast<char*>(body), 7)) {
        return false;
    }
    // The clipboard is not taken from viewers; the text is read whole so the next message is found.
    uint32_t left = get32(body + 3);
    if (left > MaximumCutTextLength) {
        vnclog(3, RunSignature, "client cut text of %u bytes is too long\n", left);
        return false;
    }
    char chunk[4096];
    while (left > 0) {
        const uint32_t piece = std::min<uint32_t>(left, sizeof(chunk));
        if (!socket->ReadExact(chunk, piece)) {
            return false;
        }
        left -= piece;
    }
    return true;
}

bool vncClientThread::DropSetDesktopSize()
{
    // Padding, width, height, number of screens, padding; the screens follow.
    uint8_t body[7];
    if (!socket->ReadExact(reinterpret_cast<char*>(body), 7)) {
        return false;
    }
    // The screen count is a single byte, so at most 255 records of 16 bytes each are read and
    // dropped.
    const int screens = body[5];
    char record[DesktopSizeScreenBytes];
    for (int i = 0; i < screens; ++i) {
        if (!socket->ReadExact(record, DesktopSizeScreenBytes)) {
            return false;
        }
    }
    return true;
}

void vncClientThread::EndSession()
{
    // The thread returns to the desktop it started on before the one it selected for itself is
    // closed.
    desktopSelector::SelectHDESK(startDesktop);
    if (ownDesktop != 0) {
        if (!standin::desktops::closeDesktop(ownDesktop)) {
            vnclog(5, RunSignature, "failed to close desktop\n");
        }
        ownDesktop = 0;
    }
    vnclog(2, RunSignature, "client disconnected : %s (%hd)\n", client->clientName.c_str(), client->clientId);
    // The update thread ends before RemoveClient, which lets the server delete the session.
    client->StopUpdateThread();
    server->RemoveClient(client->clientId);
}
