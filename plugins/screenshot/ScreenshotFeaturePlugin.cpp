/*
 * Adds a master action that saves a screenshot of each given computer and counts the files
 * written. Before each screenshot, takeScreenshots may wait in a local event loop for usable
 * framebuffer data: in the command-line program until a first valid picture arrives, and wherever
 * the server scales the image down, until a full-size picture arrives after asking for full
 * resolution. That request is withdrawn once the screenshot is taken.
 */
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include "ComputerControlInterface.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "Screenshot.h"
#include "ScreenshotFeaturePlugin.h"
#include "VncConnection.h"

namespace
{

// Runs a local event loop until the condition holds after an update of the computer's
// framebuffer, or until the time is up.
void waitForFramebuffer(const ComputerControlInterface::Pointer& computer, int timeout,
                        const std::function<bool()>& condition)
{
    // The condition is tested only when an update arrives, so even a condition that already holds
    // waits for the next update or the timeout. The caller is not told which ended the wait and
    // must look at the framebuffer itself.
    QEventLoop eventLoop;
    QTimer timeoutTimer;
    timeoutTimer.setSingleShot(true);
    QObject::connect(&timeoutTimer, &QTimer::timeout, &eventLoop, &QEventLoop::quit);
    // The event loop is the context object, so this connection ends when the function returns;
    // condition is held by reference and lives as long as the call.
    QObject::connect(computer.data(), &ComputerControlInterface::framebufferUpdated, &eventLoop,
                     [&eventLoop, &condition]() {
                         if (condition()) {
                             eventLoop.quit();
                         }
                     });
    timeoutTimer.start(timeout);
    eventLoop.exec();
}

int serverScale(const ComputerControlInterface::Pointer& computer)
{
    auto* connection = computer->connection();
    // No connection or no VNC connection counts as unscaled, which skips the full-resolution wait.
    return connection && connection->vncConnection() ? connection->vncConnection()->serverScale() : 1;
}

}

const Feature::Uid ScreenshotFeaturePlugin::ScreenshotUid(QStringLiteral("d5ee3aac-2a87-4d05-b827-0c20344490bd"));

ScreenshotFeaturePlugin::ScreenshotFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_features({Feature(QStringLiteral("Screenshot"), Feature::Flag::Action | Feature::Flag::Master, ScreenshotUid, {},
                        tr("Screenshot"), {}, tr("Use this function to take a screenshot of selected computers."),
                        QStringLiteral(":/screenshot/camera-photo.png"))})
{
}

Plugin::Uid ScreenshotFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("ee322521-f4fb-482d-b082-82a79003afa7"));
}

QVersionNumber ScreenshotFeaturePlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString ScreenshotFeaturePlugin::name() const
{
    return QStringLiteral("Screenshot");
}

QString ScreenshotFeaturePlugin::description() const
{
    return tr("Take screenshots of computers and save them locally.");
}

QString ScreenshotFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString ScreenshotFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

bool ScreenshotFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                             const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(arguments)

    if (featureUid != ScreenshotUid || operation != Operation::Start) {
        // Only Start is handled; Stop or any other operation reports false.
        return false;
    }

    takeScreenshots(computerControlInterfaces);

    return true;
}

bool ScreenshotFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                           const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() != ScreenshotUid) {
        return false;
    }

    // Only the files really stored count: a computer without a screen is no success.
    const auto taken = takeScreenshots(computerControlInterfaces);

    // The dialog is parented to the master's main window and blocks until it is closed.
    QMessageBox::information(master.mainWindow(), tr("Screenshots taken"),
                             tr("Screenshot of %1 computer have been taken successfully.").arg(taken));

    return true;
}

// Computers are handled one after another, and each wait blocks in its own event loop, so one
// computer can take up to both timeouts.
int ScreenshotFeaturePlugin::takeScreenshots(const ComputerControlInterfaceList& computerControlInterfaces)
{
    int taken = 0;

    for (const auto& computer : computerControlInterfaces) {
        // The command-line program has only just connected; the master shows screens already.
        if (CorlanCore::instance()->component() == CorlanCore::Component::CLI && !computer->hasValidFramebuffer()) {
            // An update may carry no pixels yet (only the cursor, say): the first picture counts.
            waitForFramebuffer(computer, InitialFramebufferTimeout, [&computer]() { return computer->hasValidFramebuffer(); });
            // After a timeout the screenshot is still attempted; only a warning is logged.
            if (computer->framebuffer().isNull()) {
                vWarning() << "no framebuffer data received for host" << computer->computer().hostAddress();
            }
        }

        const auto scale = serverScale(computer);
        if (scale > 1) {
            // The current width is the scaled one: with scale 2 and 960 pixels, the wait lasts
            // until the picture is at least 1920 wide and valid.
            const auto expectedWidth = scale * computer->framebuffer().width();
            computer->setFullResolutionRequired(true);
            // The full size comes first, as a new black picture; its pixels come with a later update.
            waitForFramebuffer(computer, FullResolutionTimeout, [&computer, expectedWidth]() {
                return computer->framebuffer().width() >= expectedWidth && computer->hasValidFramebuffer();
            });
        }

        Screenshot screenshot;
        screenshot.take(computer);
        // A file counts only if a name was set and the file exists on disk afterwards.
        if (!screenshot.fileName().isEmpty() && QFileInfo::exists(screenshot.fileName())) {
            ++taken;
        }

        // Full resolution is given up after every screenshot, whether or not a file was written.
        if (scale > 1) {
            computer->setFullResolutionRequired(false);
        }
    }

    return taken;
}
