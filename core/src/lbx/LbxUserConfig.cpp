#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "LbxUserConfig.h"
#include "config/ConfigurationFiles.h"

namespace
{

// Held weakly: a destroyed configuration must not stay the target.
QPointer<Configuration::Object> s_overlayTarget;

QJsonObject filterSections(const QJsonObject& json, bool userPart)
{
    QJsonObject result;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        if (LbxUserConfig::userSections().contains(it.key()) == userPart) {
            result.insert(it.key(), it.value());
        }
    }
    return result;
}

}

bool LbxUserConfig::isUserContext()
{
    // A user context is a master, command-line program or configurator that runs without
    // administrator rights. Asking the platform about those rights needs its plug-in contract,
    // which is not part of the core yet; until then every process is treated as not being a
    // user context and works on the system configuration alone.
    return false;
}

QString LbxUserConfig::userConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Labrix.json");
}

const QStringList& LbxUserConfig::userSections()
{
    static const QStringList sections{QStringLiteral("Master"), QStringLiteral("InternalDirectory"),
                                      QStringLiteral("NetworkObjectDirectory"), QStringLiteral("DesktopTools"),
                                      QStringLiteral("UI")};
    return sections;
}

void LbxUserConfig::setOverlayTarget(Configuration::Object* object)
{
    s_overlayTarget = object;
}

Configuration::Object* LbxUserConfig::overlayTarget()
{
    return s_overlayTarget.data();
}

void LbxUserConfig::overlay(Configuration::Object& object)
{
    if (!isUserContext()) {
        return;
    }

    QFile file(userConfigFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const auto userPart = filterSections(QJsonDocument::fromJson(file.readAll()).object(), true);
    if (userPart.isEmpty()) {
        return;
    }

    Configuration::Object userConfiguration(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    Configuration::JsonStore::loadJson(userPart, &userConfiguration);
    object += userConfiguration;
}

bool LbxUserConfig::saveUserPart(const Configuration::Object& object, QString* errorText)
{
    const auto userPart = filterSections(Configuration::JsonStore::toJson(object), true);
    const auto filePath = userConfigFile();
    if (!Configuration::Files::writeFileAtomically(filePath, QJsonDocument(userPart).toJson(QJsonDocument::Indented),
                                                   QFile::ReadOwner | QFile::WriteOwner)) {
        if (errorText) {
            *errorText = tr("Could not write user configuration file %1").arg(filePath);
        }
        return false;
    }
    return true;
}

bool LbxUserConfig::systemPartDiffers(const Configuration::Object& a, const Configuration::Object& b)
{
    const auto systemPart = [](const Configuration::Object& object) {
        auto json = filterSections(Configuration::JsonStore::toJson(object), false);
        json.remove(QStringLiteral("Core"));
        return json;
    };
    return systemPart(a) != systemPart(b);
}
