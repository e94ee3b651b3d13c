// Drives the parity decoder with an arbitrary mix of media and parity packets: the input is a
// sequence of records (one kind byte, a 16-bit sequence number, a 16-bit length, that many bytes),
// so that the fuzzer can build groups, losses and hostile parity headers.

#include <cstdlib>

#include "LbxDemoFec.h"
#include "LbxDemoRtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LbxDemoFecDecoder decoder;
    LbxDemoFecEncoder encoder(3);
    decoder.setMediaSsrc(0x12345679);
    size_t position = 0;
    while (position + 5 <= size) {
        const auto kind = data[position];
        const auto sequence = quint16((data[position + 1] << 8) | data[position + 2]);
        const size_t length = std::min<size_t>(size - position - 5, (data[position + 3] << 8) | data[position + 4]);
        const auto record = QByteArray(reinterpret_cast<const char*>(data + position + 5), qsizetype(length));
        position += 5 + length;

        QList<QByteArray> recovered;
        switch (kind % 4) {
        case 0:
            recovered = decoder.addMediaPacket(sequence, record);
            break;
        case 1:
            recovered = decoder.addFecPacket(record);
            break;
        case 2:
            decoder.prune(sequence);
            break;
        default:
            encoder.setGroupSize(1 + kind % 15);
            const auto parity = encoder.addPacket(record);
            if (!parity.isEmpty() && parity.size() < LbxDemoFec::ParityHeaderSize) {
                abort();
            }
            recovered = decoder.addFecPacket(parity);
            break;
        }
        for (const auto& packet : recovered) {
            if (packet.size() < LbxDemoRtp::HeaderSize || packet.size() > LbxDemoRtp::HeaderSize + 0xFFFF) {
                abort();
            }
        }
        if (decoder.pendingCount() > LbxDemoFecDecoder::MaxPendingEntries ||
            decoder.storedCount() > LbxDemoFecDecoder::StoreSpan + 1) {
            abort();
        }
    }
    return 0;
}
