// Feeds arbitrary payload lists to the H.264 depacketizer and arbitrary streams to the Annex B
// splitter. The input is cut into payloads at the byte pairs 0xFF 0xFE, so that the fuzzer can
// shape single NAL units, STAP-A aggregates and FU-A fragment runs.

#include <cstdlib>

#include "LbxDemoRtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    QList<QByteArray> payloads;
    qsizetype start = 0;
    for (qsizetype i = 0; i + 1 < input.size(); ++i) {
        if (quint8(input[i]) == 0xFF && quint8(input[i + 1]) == 0xFE) {
            payloads.append(input.mid(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    payloads.append(input.mid(start));

    QByteArray accessUnit;
    if (LbxDemoRtp::depacketizeH264(payloads, accessUnit) &&
        (accessUnit.isEmpty() || accessUnit.size() > LbxDemoRtp::MaxFrameSize)) {
        abort();
    }

    qsizetype total = 0;
    for (const auto& unit : LbxDemoRtp::splitAnnexB(input)) {
        total += unit.size();
    }
    if (total > input.size()) {
        abort();
    }
    LbxDemoRtp::containsIdr(input);
    for (const auto& payload : LbxDemoRtp::packetizeH264(input, 100)) {
        if (payload.size() > 100) {
            abort();
        }
    }
    return 0;
}
