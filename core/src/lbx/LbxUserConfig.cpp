#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "CorlanCore.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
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
    const auto core = CorlanCore::instance();
    if (core == nullptr || core->platformPlugin() == nullptr) {
        return false;
    }
    switch (core->component()) {
    case CorlanCore::Component::Master:
    case CorlanCore::Component::CLI:
    case CorlanCore::Component::Configurator:
        return !core->platformPlugin()->coreFunctions().isRunningAsAdmin();
    default:
        return false;
    }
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

bool LbxUserConfig::applySystemPartElevated(const Configuration::Object& object, QString* errorText)
{
    const QTemporaryDir temporaryDir;
    const auto filePath = QDir::toNativeSeparators(temporaryDir.filePath(QStringLiteral("labrix-system.json")));
    const auto systemPart = filterSections(Configuration::JsonStore::toJson(object), false);
    if (!temporaryDir.isValid() ||
        !Configuration::Files::writeFileAtomically(filePath, QJsonDocument(systemPart).toJson(QJsonDocument::Indented),
                                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                       QFile::ReadOther)) {
        if (errorText) {
            *errorText = tr("Could not write temporary configuration file");
        }
        return false;
    }

    // The folder goes only after the program has ended: runElevatedCli waits for it.
    return runElevatedCli({QStringLiteral("config"), QStringLiteral("apply"), filePath}, errorText);
}

bool LbxUserConfig::runElevatedCli(const QStringList& arguments, QString* errorText)
{
    vInfo() << "Labrix: elevated" << arguments.value(0) << arguments.value(1);

    const auto program = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                  QStringLiteral("/corlan-wcli") + CorlanCore::executableSuffix());
    if (!QFileInfo(program).isExecutable()) {
        if (errorText) {
            *errorText = tr("The program %1 is missing. It must be installed next to this program.").arg(program);
        }
        return false;
    }

    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    if (platform == nullptr || !platform->coreFunctions().runProgramAsAdmin(program, arguments)) {
        if (errorText) {
            *errorText = tr("The change requires administrator rights. It was cancelled or the account is not "
                            "an administrator of this computer.");
        }
        return false;
    }
    return true;
}

QString LbxUserConfig::personalPublicKeyPath(const QString& name)
{
    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    // The name becomes a folder name: one that could point elsewhere gives no path.
    if (platform == nullptr || !CorlanCore::isAuthenticationKeyNameValid(name)) {
        return {};
    }
    return QDir::toNativeSeparators(platform->filesystemFunctions().personalAppDataPath() +
                                    QStringLiteral("/keys/public/%1/key").arg(name));
}
