// Feeds arbitrary bytes to the VP8 payload descriptor reader at every offset a caller may pass.

#include <cstdlib>

#include "LbxDemoRtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto payload = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    for (int offset = -1; offset <= int(payload.size()) && offset < 16; ++offset) {
        bool droppable, start, tidPresent;
        int pictureId, tid;
        const auto end = LbxDemoRtp::parseVp8Descriptor(payload, offset, droppable, start, pictureId, tidPresent, tid);
        if (end > payload.size() || (end >= 0 && end <= offset) || (end >= 0 && (tid < 0 || tid > 3)) ||
            (end >= 0 && pictureId > 0x7FFF)) {
            abort();
        }
    }
    return 0;
}
