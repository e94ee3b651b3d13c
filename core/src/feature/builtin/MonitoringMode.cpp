#include "ComputerControlInterface.h"
#include "FeatureMessage.h"
#include "MonitoringMode.h"

namespace
{

const Feature::Uid MonitoringModeFeatureUid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"));
const Feature::Uid QueryApplicationVersionFeatureUid(QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26"));
const Feature::Uid QueryActiveFeaturesFeatureUid(QStringLiteral("a0a96fba-425d-414a-aaf4-352b76d7c4f3"));
const Feature::Uid UserInfoFeatureUid(QStringLiteral("79a5e74d-50bd-4aab-8012-0e70dc08cc72"));
const Feature::Uid SessionInfoFeatureUid(QStringLiteral("699ed9dd-f58b-477b-a0af-df8105571b3c"));
const Feature::Uid QueryScreensFeatureUid(QStringLiteral("d5bbc486-7bc5-4c36-a9a8-1566c8b0091a"));

constexpr FeatureMessage::Command PingCommand = 0;
constexpr FeatureMessage::Command SetMinimumFramebufferUpdateIntervalCommand = 1;
constexpr FeatureMessage::Command QueryCommand = 0;

void sendToComputers(const FeatureMessage& message, const ComputerControlInterfaceList& computerControlInterfaces)
{
    for (const auto& computerControlInterface : computerControlInterfaces) {
        computerControlInterface->sendFeatureMessage(message);
    }
}

}

void MonitoringMode::ping(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(MonitoringModeFeatureUid, PingCommand), computerControlInterfaces);
}

void MonitoringMode::setMinimumFramebufferUpdateInterval(const ComputerControlInterfaceList& computerControlInterfaces,
                                                         int interval)
{
    sendToComputers(FeatureMessage(MonitoringModeFeatureUid, SetMinimumFramebufferUpdateIntervalCommand)
                        .setArgument(Argument::MinimumFramebufferUpdateInterval, interval),
                    computerControlInterfaces);
}

void MonitoringMode::queryApplicationVersion(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(QueryApplicationVersionFeatureUid, QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryActiveFeatures(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(QueryActiveFeaturesFeatureUid, QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryUserInfo(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(UserInfoFeatureUid, QueryCommand), computerControlInterfaces);
}

void MonitoringMode::querySessionInfo(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(SessionInfoFeatureUid, QueryCommand), computerControlInterfaces);
}

void MonitoringMode::queryScreens(const ComputerControlInterfaceList& computerControlInterfaces)
{
    sendToComputers(FeatureMessage(QueryScreensFeatureUid, QueryCommand), computerControlInterfaces);
}
