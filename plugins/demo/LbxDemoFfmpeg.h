#pragma once

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace LbxDemoFfmpeg
{

// Frees whichever of a codec's FFmpeg objects exist and nulls the pointers.
void release(AVCodecContext*& context, AVFrame*& frame, AVPacket*& packet, SwsContext*& scaler);

// Sends what FFmpeg reports to the log rather than to standard error; once is enough for the process.
void routeLogs();

// While one lives, what FFmpeg reports on this thread goes to the debug log only: trying an encoder
// the machine lacks (no GPU driver, no media library) is expected, not an error to print.
class QuietProbe
{
public:
    QuietProbe();
    ~QuietProbe();
    QuietProbe(const QuietProbe&) = delete;
    QuietProbe& operator=(const QuietProbe&) = delete;

private:
    bool m_outer;
};

}
