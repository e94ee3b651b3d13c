#pragma once

#include "../server/VncTypes.h"
#include "vncBuffer.h"

class vncServer;

// The desktop capture of the server: exists while at least one viewer is authenticated.
class vncDesktop
{
public:
    vncDesktop();
    virtual ~vncDesktop();

    vncDesktop(const vncDesktop&) = delete;
    vncDesktop& operator=(const vncDesktop&) = delete;

    // 0 when the capture runs, else the number of the step that failed.
    DWORD Init(vncServer* server);

    // The framebuffer's size and bits per pixel.
    void ScreenSize(int& width, int& height, int& depth) const;
    // The screen's size and colour depth (24 reported as 32); false when the screen cannot be read.
    static bool QueryScreen(int& width, int& height, int& depth);

    vncBuffer m_buffer;

private:
    vncServer* m_server{nullptr};
    int m_width{0};
    int m_height{0};
    int m_depth{0};
};
