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
// A message may come in pieces; the prefix naming its source goes before the first piece only.
thread_local int t_printPrefix = 1;

// FFmpeg's messages go to the log instead of standard error: its errors as warnings, its own
// warnings as information (a library's remark on a format or an option is no fault of ours), what it
// says in passing (an encoder's version) as debug output; while probing, all of it as debug output.
void logCallback(void* object, int level, const char* format, va_list arguments)
{
    if (level > av_log_get_level()) {
        return;
    }
    char line[1024];
    av_log_format_line2(object, level, format, arguments, line, sizeof(line), &t_printPrefix);
    const auto text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty()) {
        return;
    }
    if (t_probing) {
        vDebug() << "FFmpeg while probing:" << text;
    } else if (level <= AV_LOG_ERROR) {
        vWarning() << "FFmpeg:" << text;
    } else if (level <= AV_LOG_WARNING) {
        vInfo() << "FFmpeg:" << text;
    } else {
        vDebug() << "FFmpeg:" << text;
    }
}

}

void routeLogs()
{
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(logCallback); });
}

QuietProbe::QuietProbe() :
    m_outer(!t_probing)
{
    routeLogs();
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
