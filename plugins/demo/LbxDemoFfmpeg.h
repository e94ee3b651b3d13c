#pragma once

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace LbxDemoFfmpeg
{

// Frees whichever of a codec's FFmpeg objects exist and nulls the pointers.
void release(AVCodecContext*& context, AVFrame*& frame, AVPacket*& packet, SwsContext*& scaler);

}
