#pragma once

#include <zlib.h>

#include "EncoderTypes.h"

// One persistent deflate stream of an encoder: started on first use, flushed (sync) after every
// call, never reset, so the viewer's inflate stream stays in step for the whole session.
struct ZlibStream
{
    z_stream stream;
    bool started;
    UINT minimumOutput;
    int level;

    void Reset() { started = false; }
    void SetMinimumOutput(bool) { minimumOutput = 8192; }
    void End();
    // Bytes written to output, 0 on failure. outputRoom must hold the worst case (Bound).
    int Compress(int level, int inputLength, int outputRoom, BYTE* input, BYTE* output);
    UINT OutputSize(UINT n) const { return n > minimumOutput ? n : minimumOutput; }
    static UINT MinimumInput() { return 25; }
    // Room a sync-flushed deflate of n bytes can need: zlib's bound plus the flush marker and the
    // stream header of the first call.
    static UINT Bound(UINT n) { return UINT(compressBound(uLong(n))) + 16; }
};
