#pragma once

#include <QCoreApplication>
#include <QList>
#include <QPair>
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

    // Identities of systems with numeric user ids, for the key management. This platform has
    // none: every query answers "unknown" (-1 or empty) and nothing is changed.
    static int callerUid();
    static int effectiveUserUid();
    static void setKeyOwnerUid(int uid);
    static int keyOwnerUid();
    static QString homeOfUid(int uid);
    static QString loginNameOfUid(int uid);
    static QStringList groupsOfUid(int uid);
    static QString primaryGroupOfUid(int uid);
    static QList<QPair<int, QString>> localUsers();
    static void chownToKeyOwner(const QString& path);

    // Copies the key folders of earlier installations (one machine-wide folder per kind) into the
    // configured key folders of this program, once: only while the target holds no key folder.
    static void migrateLegacyKeys();
    // Where a user program without administrator rights keeps a public key it creates; empty for
    // a key name that could leave the folder. Nothing is created.
    static QString personalPublicKeyPath(const QString& name);
    // Why no private key could be loaded for this account, with advice, for the master to show.
    static QString describeKeyProblem();
};
