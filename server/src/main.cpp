#include <QGuiApplication>

#include "ComputerControlServer.h"
#include "CorlanCore.h"

int main(int argc, char** argv)
{
    CorlanCore::setupApplicationParameters();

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
