// Locks or unlocks local input in a process of its own, as a screen lock's worker does:
//   lock <powercfg /getactivescheme output> [keyboard]   locks, prints "locked" and waits to be killed
//   unlock                                             unlocks and ends
//   check <multi-session 0|1> <use driver 0|1>         runs the driver maintenance step and ends
#include <QCoreApplication>
#include <QTextStream>

#include "Win32PlatformConfiguration.h"
#include "WindowsInputDeviceFunctions.h"
#include "standin/Power.h"
#include "standin/Testing.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto arguments = app.arguments().mid(1);
    const auto command = arguments.value(0);
    QTextStream out(stdout);

    if (command == QLatin1String("lock")) {
        standin::testing::setCommandResult(QStringLiteral("powercfg"), {QStringLiteral("/getactivescheme")},
                                           {0, arguments.value(1).toUtf8()});
        Win32PlatformConfiguration configuration;
        configuration.setDisableKeyboardDevicesForScreenBlock(arguments.contains(QLatin1String("keyboard")));
        auto* functions = new WindowsInputDeviceFunctions;
        functions->disableInputDevices();
        out << "locked" << Qt::endl;
        return app.exec();
    }
    if (command == QLatin1String("unlock")) {
        WindowsInputDeviceFunctions functions;
        functions.enableInputDevices();
        out << "unlocked" << Qt::endl;
        return 0;
    }
    if (command == QLatin1String("check")) {
        Win32PlatformConfiguration().setUseInterceptionDriver(arguments.value(2) == QLatin1String("1"));
        WindowsInputDeviceFunctions::checkInterceptionInstallation(arguments.value(1) == QLatin1String("1"));
        return 0;
    }
    return 2;
}
