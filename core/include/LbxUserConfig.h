#pragma once

#include <QCoreApplication>
#include <QStringList>

#include "CorlanCoreExport.h"

namespace Configuration
{
class Object;
}

// The per-user part of the configuration: teachers run the master, the command-line program and
// the configurator without administrator rights, yet keep their own settings of the user sections
// in a file of their own that is laid over the system configuration.
class CORLAN_CORE_EXPORT LbxUserConfig
{
    Q_DECLARE_TR_FUNCTIONS(LbxUserConfig)
public:
    LbxUserConfig() = delete;

    static bool isUserContext();

    static QString userConfigFile();
    static const QStringList& userSections();

    // The core configuration: every reload of it from its store is followed by overlay().
    static void setOverlayTarget(Configuration::Object* object);
    static Configuration::Object* overlayTarget();

    static void overlay(Configuration::Object& object);
    static bool saveUserPart(const Configuration::Object& object, QString* errorText = nullptr);
    // Whether the two differ outside the user sections, the section "Core" left out.
    static bool systemPartDiffers(const Configuration::Object& a, const Configuration::Object& b);

    // Has the machine-wide part of the object (everything outside the user sections) imported and
    // applied by the command-line program started with administrator rights.
    static bool applySystemPartElevated(const Configuration::Object& object, QString* errorText = nullptr);
    // Runs the windowed command-line program with administrator rights and waits for it; true only
    // when it ended successfully.
    static bool runElevatedCli(const QStringList& arguments, QString* errorText = nullptr);

    // Where a user program without administrator rights puts a new public key: the user's own key
    // folder instead of the machine-wide one. Nothing is created.
    static QString personalPublicKeyPath(const QString& name);
};
