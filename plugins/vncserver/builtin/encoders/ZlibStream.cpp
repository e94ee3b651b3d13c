#include "ZlibStream.h"

#include <algorithm>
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

namespace
{
// The two bytes zlib puts before the first deflate data of a stream with its wrapper: method 8 with a
// window of 2^15, the level's class, no preset dictionary, and the check that makes the pair a
// multiple of 31.
void writeStreamHeader(int level, BYTE* out)
{
    if (level == Z_DEFAULT_COMPRESSION) {
        level = 6;
    }
    const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | levelClass << 6;
    header += 31 - header % 31;
    out[0] = BYTE(header >> 8);
    out[1] = BYTE(header);
}
}

// The stream is raw deflate and its zlib header is written here: the viewer reads a zlib stream,
// but one that never ends, so the Adler-32 checksum zlib would keep of every input byte (for a
// trailer that is never sent) is work for nothing. The bytes are those of the wrapped stream.
int ZlibStream::Compress(int newLevel, int inputLength, int outputRoom, const BYTE* input, BYTE* output)
{
    uLong previousTotal = 0;
    int header = 0;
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
        if (outputRoom < 2) {
            return 0;
        }
        stream.total_in = 0;
        stream.total_out = 0;
        stream.zalloc = Z_NULL;
        stream.zfree = Z_NULL;
        stream.opaque = Z_NULL;
        stream.data_type = 0;
        if (deflateInit2(&stream, newLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            return 0;
        }
        started = true;
        level = newLevel;
        writeStreamHeader(newLevel, output);
        header = 2;
        stream.next_in = const_cast<BYTE*>(input); // zlib only reads it
        stream.avail_in = uInt(inputLength);
        stream.next_out = output + header;
        stream.avail_out = uInt(outputRoom - header);
    }
    if (deflate(&stream, Z_SYNC_FLUSH) != Z_OK) {
        return 0;
    }
    // A full output may hold an unfinished flush: the viewer would wait for the rest, so this
    // counts as a failure of a stream that has taken input.
    if (stream.avail_out == 0) {
        return 0;
    }
    return header + int(uint32_t(stream.total_out) - uint32_t(previousTotal));
}

UINT ZlibStream::Bound(UINT n)
{
    // Without a stream zlib answers with its bound for any memory level and window; the own sum
    // is the same worst case (fixed codes of nine bits a byte, or stored blocks), for a zlib
    // that would answer otherwise.
    const uLong any = deflateBound(Z_NULL, uLong(n));
    const uLong fixed = uLong(n) + (uLong(n) >> 3) + (uLong(n) >> 8) + (uLong(n) >> 9) + 4;
    const uLong stored = uLong(n) + (uLong(n) >> 5) + (uLong(n) >> 7) + (uLong(n) >> 11) + 7;
    return UINT(std::max({any, fixed, stored}) + 32);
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
