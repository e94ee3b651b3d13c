/*
 * Sets up what a test needs before it builds a core: a plug-in folder, a stored configuration and
 * key files. storeConfiguration builds a short-lived server core, empties its record of plug-in
 * versions, runs the caller's change and flushes the store so the next core reads it. PluginFolder
 * copies test plug-ins into a temporary folder and points CORLAN_PLUGIN_DIR at it while it exists.
 * It also loads that folder's test platform through its own QPluginLoader when first asked. Key
 * pairs are written as <base>/<name>/key under the home folder.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CoreTestSupport.h"
#include "TestPlatform.h"

namespace CoreTestSupport
{

const char* const DefaultDummyUid = "8ab5c43d-19f6-4e38-a4e4-3c0e8d2bb0a1";
const char* const OtherDummyUid = "0d7e1f0a-5b3c-4a4f-9c61-7b0a2b6f4e12";
const char* const UpgradedFromVariable = "CORLAN_TEST_DUMMY_UPGRADED_FROM";

QString testPluginDirectory()
{
    return QStringLiteral(CORLAN_TEST_PLUGIN_DIRECTORY);
}

QString helperProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-core-test-helper");
}

void storeConfiguration(const std::function<void(CorlanConfiguration&)>& change)
{
    CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("TestConfiguration"));
    auto& configuration = *core.configuration();
    // Emptied before the change runs, so only versions the change itself records survive.
    configuration.setPluginVersions({});
    change(configuration);
    // Written out before the core goes out of scope at the end of this function, so a later core
    // starts with the changed configuration.
    configuration.store()->flush(&configuration);
}

QString privateKeyBaseDir()
{
    return QDir::homePath() + QStringLiteral("/keys/private");
}

QString publicKeyBaseDir()
{
    return QDir::homePath() + QStringLiteral("/keys/public");
}

std::optional<crypto::PrivateKey> writeKeyPair(const QString& name)
{
    const QString privateKeyDir = privateKeyBaseDir() + QLatin1Char('/') + name;
    const QString publicKeyDir = publicKeyBaseDir() + QLatin1Char('/') + name;
    const auto key = crypto::PrivateKey::generate(2048);
    // A null key, a folder that could not be made or a PEM file that could not be written gives
    // nullopt; files written by earlier steps stay.
    if (key.isNull() || !QDir().mkpath(privateKeyDir) || !QDir().mkpath(publicKeyDir) ||
        !key.toPEMFile(privateKeyDir + QStringLiteral("/key")) ||
        !key.toPublicKey().toPEMFile(publicKeyDir + QStringLiteral("/key"))) {
        return std::nullopt;
    }
    return key;
}

PluginFolder::PluginFolder(const QStringList& plugins)
{
    for (const auto& plugin : plugins) {
        addCopy(plugin, plugin + QStringLiteral(".so"));
    }
    // Set after the copies, so the variable names a folder that already holds them.
    qputenv("CORLAN_PLUGIN_DIR", m_dir.path().toLocal8Bit());
}

PluginFolder::~PluginFolder()
{
    qunsetenv("CORLAN_PLUGIN_DIR");
}

TestPlatform* PluginFolder::platform()
{
    // The file name is set on the first call only, so later calls reuse the same loader and its
    // instance.
    if (m_platformLoader.fileName().isEmpty()) {
        m_platformLoader.setFileName(QDir(m_dir.path()).filePath(QStringLiteral("test-platform.so")));
    }
    // Null when the library cannot be loaded or its root object is not a TestPlatform.
    return qobject_cast<TestPlatform*>(m_platformLoader.instance());
}

bool PluginFolder::addCopy(const QString& plugin, const QString& fileName)
{
    // The source is always <plugin>.so in the test plug-in folder; only the target name varies, so
    // one plug-in can be copied under several names.
    return QFile::copy(testPluginDirectory() + QLatin1Char('/') + plugin + QStringLiteral(".so"),
                       QDir(m_dir.path()).filePath(fileName));
}

}
