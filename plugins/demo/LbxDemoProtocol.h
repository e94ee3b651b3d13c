#pragma once

#include <QtGlobal>

// Values the broadcast's server and viewers agree on.
namespace LbxDemoProtocol
{

// The video codec of a session, 8 bits on the wire.
enum class Codec : quint8 {
    Vp8 = 0,
    H264 = 1
};

// The type byte of a message on the control channel once the handshake is done.
enum class ControlMessage : qint8 {
    SessionUpdate = 0, // server to viewer
    CursorShape = 1,   // server to viewer
    Media = 2,         // server to viewer (TCP mode only)
    UseTcp = 3,        // viewer to server
    Rtcp = 4,          // viewer to server
    UseMulticast = 5   // viewer to server
};

}
