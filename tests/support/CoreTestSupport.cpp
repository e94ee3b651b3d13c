#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "CoreTestSupport.h"

namespace CoreTestSupport
{

const char* const DefaultDummyUid = "8ab5c43d-19f6-4e38-a4e4-3c0e8d2bb0a1";
const char* const OtherDummyUid = "0d7e1f0a-5b3c-4a4f-9c61-7b0a2b6f4e12";
const char* const UpgradedFromVariable = "CORLAN_TEST_DUMMY_UPGRADED_FROM";

QString testPluginDirectory()
{
    // Tests run from <build>/bin; the test plug-ins live in <build>/tests/plugins.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/plugins"));
}

QString helperProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-core-test-helper");
}

PluginFolder::PluginFolder(const QStringList& plugins)
{
    for (const auto& plugin : plugins) {
        addCopy(plugin, plugin + QStringLiteral(".so"));
    }
    qputenv("CORLAN_PLUGIN_DIR", m_dir.path().toLocal8Bit());
}

PluginFolder::~PluginFolder()
{
    qunsetenv("CORLAN_PLUGIN_DIR");
}

bool PluginFolder::addCopy(const QString& plugin, const QString& fileName)
{
    return QFile::copy(testPluginDirectory() + QLatin1Char('/') + plugin + QStringLiteral(".so"),
                       QDir(m_dir.path()).filePath(fileName));
}

}
