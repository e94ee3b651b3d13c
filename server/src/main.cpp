#include <QGuiApplication>

#include <cstdio>

#include "ComputerControlServer.h"
#include "CorlanCore.h"
#include "DisplaylessPlatform.h"

int main(int argc, char** argv)
{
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
