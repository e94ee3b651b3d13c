#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// A libjpeg destination over one fixed buffer. Output that does not fit raises the overflow flag
// and starts again at the buffer's start (the caller then throws the image away); the end records
// the length written. Tight and Ultra2 each keep one for the process, used under the desktop's
// update lock.
struct rfbJpegDestination
{
    jpeg_destination_mgr pub;
    JOCTET* start;
    size_t capacity;
    bool overflow;
    size_t length;

    // Points the record at a buffer and installs its callbacks.
    void Prepare(JOCTET* buffer, size_t room)
    {
        pub.init_destination = Init;
        pub.empty_output_buffer = Full;
        pub.term_destination = Term;
        start = buffer;
        capacity = room;
        pub.next_output_byte = buffer;
        pub.free_in_buffer = room;
        overflow = false;
        length = 0;
    }

private:
    static rfbJpegDestination* Of(j_compress_ptr info) { return reinterpret_cast<rfbJpegDestination*>(info->dest); }
    static void Init(j_compress_ptr info)
    {
        rfbJpegDestination* d = Of(info);
        d->overflow = false;
        d->pub.next_output_byte = d->start;
        d->pub.free_in_buffer = d->capacity;
    }
    static boolean Full(j_compress_ptr info)
    {
        rfbJpegDestination* d = Of(info);
        d->overflow = true;
        d->pub.next_output_byte = d->start;
        d->pub.free_in_buffer = d->capacity;
        return TRUE;
    }
    static void Term(j_compress_ptr info)
    {
        rfbJpegDestination* d = Of(info);
        d->length = d->capacity - d->pub.free_in_buffer;
    }
};

// libjpeg's messages are not wanted in the server's output.
inline void rfbJpegSilentMessage(j_common_ptr)
{
}
