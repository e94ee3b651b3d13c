// Feeds arbitrary bytes to the broadcast's RTP header reader, as any holder of the group key could
// send them, and checks that the payload offset it gives lies within the packet.

#include <cstdlib>

#include "LbxDemoRtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    LbxDemoRtp::RtpHeader header;
    const auto offset = LbxDemoRtp::parseRtpHeader(packet, header);
    if (offset > packet.size() || (offset >= 0 && offset < LbxDemoRtp::HeaderSize)) {
        abort();
    }
    if (offset >= 0) {
        // What a receiver does next with the payload of a cursor packet.
        qint32 x, y;
        bool visible;
        quint32 shape;
        LbxDemoRtp::parseCursorPayload(packet, offset, x, y, visible, shape);
    }
    LbxDemoRtp::isRtcpPacket(packet);
    return 0;
}
