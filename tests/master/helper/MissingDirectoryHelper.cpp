// Builds a computer manager in a core without any directory plug-in. The message box it shows is
// closed by a timer that prints its title first.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "ComputerManager.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "UserConfig.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform")});
    CorlanCore core(&app, CorlanCore::Component::Master, QStringLiteral("MissingDirectory"));
    UserConfig config(QStringLiteral("CorlanMaster"));

    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("%s\n", box->windowTitle().toUtf8().constData());
            std::fflush(stdout);
            box->accept();
        }
    });
    closer.start(50);

    ComputerManager manager(config);
    return 0;
}
