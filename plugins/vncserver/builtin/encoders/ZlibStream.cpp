#include "ZlibStream.h"

#include <cstring>

ZlibStream* ZlibStream::Create()
{
    auto* stream = new ZlibStream;
    memset(static_cast<void*>(stream), 0, sizeof(ZlibStream));
    stream->Reset();
    return stream;
}

void ZlibStream::Destroy(ZlibStream*& stream)
{
    if (stream != nullptr) {
        stream->End();
        delete stream;
        stream = nullptr;
    }
}

void ZlibStream::End()
{
    if (started) {
        deflateEnd(&stream);
        started = false;
    }
}

int ZlibStream::Compress(int newLevel, int inputLength, int outputRoom, const BYTE* input, BYTE* output)
{
    uLong previousTotal = 0;
    if (started) {
        stream.next_in = const_cast<BYTE*>(input); // zlib only reads it
        stream.avail_in = uInt(inputLength);
        stream.next_out = output;
        stream.avail_out = uInt(outputRoom);
        previousTotal = stream.total_out;
        if (newLevel != level) {
            deflateParams(&stream, newLevel, Z_DEFAULT_STRATEGY);
            level = newLevel;
        }
    } else {
        stream.total_in = 0;
        stream.total_out = 0;
        stream.zalloc = Z_NULL;
        stream.zfree = Z_NULL;
        stream.opaque = Z_NULL;
        stream.data_type = 0;
        if (deflateInit2(&stream, newLevel, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            return 0;
        }
        started = true;
        level = newLevel;
        stream.next_in = const_cast<BYTE*>(input); // zlib only reads it
        stream.avail_in = uInt(inputLength);
        stream.next_out = output;
        stream.avail_out = uInt(outputRoom);
    }
    if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK) {
        return 0;
    }
    return int(uint32_t(stream.total_out) - uint32_t(previousTotal));
}

int ZlibStream::CompressChecked(int newLevel, int inputLength, const BYTE* input, BYTE* output)
{
    const bool wasStarted = started;
    const int n = Compress(newLevel, inputLength, int(Bound(UINT(inputLength))), input, output);
    if (n > 0) {
        return n;
    }
    return (wasStarted || started) ? -1 : 0;
}
