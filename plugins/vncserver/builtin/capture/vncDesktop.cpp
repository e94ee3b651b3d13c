#include "../server/vncServer.h"
#include "vncDesktop.h"

vncDesktop::vncDesktop()
{
    vncServer::DesktopAlive = true;
}

vncDesktop::~vncDesktop()
{
    vncServer::DesktopAlive = false;
}

DWORD vncDesktop::Init(vncServer* server)
{
    m_server = server;
    // The capture start-up is not part of this build yet: report its first step as failed.
    return 1;
}

void vncDesktop::ScreenSize(int& width, int& height, int& depth) const
{
    width = m_width;
    height = m_height;
    depth = m_depth;
}

bool vncDesktop::QueryScreen(int& width, int& height, int& depth)
{
    width = height = depth = 0;
    return false;
}
