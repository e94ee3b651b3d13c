// Feeds arbitrary bytes to the chat connection's reader, split into arbitrary pieces, as a hostile
// student would send them to the hub (LBXCHAT_SIDE_HUB) or a hostile hub to a student.

#include "LbxChatProtocol.h"

using namespace LbxChatProtocol;

namespace
{

#ifdef LBXCHAT_SIDE_HUB
constexpr auto FuzzedSide = Reader::Side::Hub;
#else
constexpr auto FuzzedSide = Reader::Side::Student;
#endif

// Whatever arrives, the reader never holds more than one message within the limits.
constexpr qint64 MaxHeld = 2 * MaxFileSize;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the size of the pieces the rest arrives in.
    const int piece = 1 + data[0] % 64;
    const auto input = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    Reader reader(FuzzedSide);
    bool opened = false;
    for (qsizetype offset = 0; offset < input.size(); offset += piece) {
        reader.append(input.mid(offset, piece));
        if (!opened) {
            Reader::Result result;
            if (FuzzedSide == Reader::Side::Hub) {
                Hello hello;
                result = reader.readHello(&hello);
            } else {
                qint8 status = 0;
                result = reader.readStatus(&status);
            }
            if (result == Reader::Result::Invalid) {
                return 0;
            }
            if (result != Reader::Result::Message) {
                continue;
            }
            opened = true;
        }
        for (;;) {
            Frame frame;
            const auto result = reader.readFrame(&frame);
            if (result == Reader::Result::Invalid || result == Reader::Result::Unknown) {
                return 0;
            }
            if (result == Reader::Result::NeedMore) {
                break;
            }
            if (result == Reader::Result::Message &&
                (frame.data.size() > MaxFileSize || frame.text.size() * 2 > MaxTextBytes ||
                 frame.senderName.size() > MaxNameLength)) {
                __builtin_trap();
            }
        }
        if (reader.bufferedBytes() > MaxHeld) {
            __builtin_trap();
        }
    }
    return 0;
}
