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

    // A new record, not started; Destroy ends its stream and frees it.
    static ZlibStream* Create();
    static void Destroy(ZlibStream*& stream);

    void Reset() { started = false; }
    void SetMinimumOutput(bool) { minimumOutput = 8192; }
    void End();
    // Bytes written to output, 0 on failure. outputRoom must hold the worst case (Bound).
    int Compress(int level, int inputLength, int outputRoom, const BYTE* input, BYTE* output);
    UINT OutputSize(UINT n) const { return n > minimumOutput ? n : minimumOutput; }
    static UINT MinimumInput() { return 25; }
    // Room a sync-flushed deflate of n bytes can need at any level and memory level: zlib's
    // bound for streams of every setting (compressBound holds only for the default memory
    // level, and the streams here use 9), plus the flush marker and the stream header of the
    // first call.
    static UINT Bound(UINT n);
    // Compress with room for Bound(inputLength): the bytes written; 0 when the stream could not
    // start (nothing was taken, another form keeps the viewer in step); -1 when the stream had
    // taken input and failed, so that the viewer's inflate stream can no longer follow.
    int CompressChecked(int level, int inputLength, const BYTE* input, BYTE* output);
};
