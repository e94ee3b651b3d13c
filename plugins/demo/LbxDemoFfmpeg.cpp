extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "LbxDemoFfmpeg.h"

namespace LbxDemoFfmpeg
{

void release(AVCodecContext*& context, AVFrame*& frame, AVPacket*& packet, SwsContext*& scaler)
{
    if (scaler) {
        sws_freeContext(scaler);
        scaler = nullptr;
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}

}
