#include <QGuiApplication>

#include <cstdio>

#include "ComputerControlServer.h"
#include "CorlanCore.h"
#include "DisplaylessPlatform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // The VNC relay passes megabytes per framebuffer through socket buffers that are allocated and
    // freed for every read. Keeping freed memory in the heap instead of handing it back to the
    // system at once spares faulting in fresh pages for every relayed byte.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif

    CorlanCore::setupApplicationParameters();
    if (DisplaylessPlatform::chooseWhenNeeded()) {
        // Normal on a lab machine (text or SSH login, start before the desktop), yet worth a line.
        fprintf(stderr, "WARNING: no display available, corlan-server uses the offscreen platform\n");
    }

    QGuiApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.labrix.corlan-server"));

    int result = -1;
    {
        auto* core = new CorlanCore(&application, CorlanCore::Component::Server, QStringLiteral("Server"));
        {
            ComputerControlServer server(core);
            if (server.start()) {
                result = core->exec();
            } else {
                vCritical() << "Failed to start server";
            }
        }
        delete core;
    }

    return result;
}
