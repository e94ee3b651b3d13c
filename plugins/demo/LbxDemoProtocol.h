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

}
