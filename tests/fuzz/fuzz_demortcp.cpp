// Feeds arbitrary bytes to the broadcast's RTCP compound-packet reader, as a viewer or anyone else
// on the network could send them.

#include <cstdlib>

#include "LbxDemoRtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    LbxDemoRtp::RtcpFeedback feedback;
    LbxDemoRtp::parseRtcp(packet, feedback);
    // Each 4-byte entry names at most 17 sequence numbers.
    if (feedback.nackSequences.size() > 17 * (packet.size() / 4)) {
        abort();
    }
    LbxDemoRtp::sortSequenceNumbers(feedback.nackSequences);
    LbxDemoRtp::buildNack(1, 2, feedback.nackSequences);
    return 0;
}
