#pragma once

#include <QPluginLoader>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <optional>

#include "PrivateKey.h"

class CorlanConfiguration;
class TestPlatform;

// Helpers for tests that build the whole core object.
namespace CoreTestSupport
{

// Where the build puts the test-only plug-ins (the recording platform, the dummies).
QString testPluginDirectory();

// The helper program that builds a core in a child process.
QString helperProgram();

// Uids, names and versions of the dummy plug-ins.
extern const char* const DefaultDummyUid;
extern const char* const OtherDummyUid;
// Set by a dummy plug-in's upgrade step to the version it was asked to upgrade from.
extern const char* const UpgradedFromVariable;

// Builds a core over the current plug-in folder, lets the function change its configuration and
// stores the result, so the next core starts with it. The record of plug-in versions is emptied
// first, so every plug-in counts as new unless the function records it.
void storeConfiguration(const std::function<void(CorlanConfiguration&)>& change);

// Key folders under the (isolated) home folder, laid out as key-file authentication expects them.
QString privateKeyBaseDir();
QString publicKeyBaseDir();

// A new 2048-bit key pair written as "<base folder>/<name>/key" into both folders; empty when a
// file could not be written.
std::optional<crypto::PrivateKey> writeKeyPair(const QString& name);

// A fresh plug-in folder that the plug-in manager loads from (CORLAN_PLUGIN_DIR) while it exists.
class PluginFolder
{
public:
    // Copies the named test plug-ins ("test-platform", "dummy-default", ...) into the folder.
    explicit PluginFolder(const QStringList& plugins = {QStringLiteral("test-platform")});
    ~PluginFolder();

    // Copies a test plug-in under another file name.
    bool addCopy(const QString& plugin, const QString& fileName);

    QString path() const
    {
        return m_dir.path();
    }

    // The test platform copied into this folder: the very object the core's plug-in manager finds,
    // so a script set here before the core is built holds during its start-up.
    TestPlatform* platform();

private:
    QTemporaryDir m_dir;
    QPluginLoader m_platformLoader;
};

}
