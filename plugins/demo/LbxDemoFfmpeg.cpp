#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "CorlanCore.h"
#include "LbxDemoFfmpeg.h"

namespace LbxDemoFfmpeg
{

namespace
{

thread_local bool t_probing = false;

void logCallback(void* object, int level, const char* format, va_list arguments)
{
    if (!t_probing) {
        av_log_default_callback(object, level, format, arguments);
        return;
    }
    if (level > av_log_get_level()) {
        return;
    }
    char line[512];
    vsnprintf(line, sizeof(line), format, arguments);
    vDebug() << "FFmpeg while probing:" << QString::fromUtf8(line).trimmed();
}

}

QuietProbe::QuietProbe() :
    m_outer(!t_probing)
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(logCallback); });
    t_probing = true;
}

QuietProbe::~QuietProbe()
{
    if (m_outer) {
        t_probing = false;
    }
}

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
