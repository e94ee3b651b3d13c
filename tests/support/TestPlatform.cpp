#include <QDir>
#include <QPluginLoader>

#include "CorlanCore.h"
#include "TestPlatform.h"

QString TestPlatform::pluginDirectory()
{
    return QStringLiteral(CORLAN_TEST_PLUGIN_DIRECTORY);
}

QString TestPlatform::pluginFilePath()
{
    return QDir(pluginDirectory()).filePath(QStringLiteral("test-platform") + CorlanCore::sharedLibrarySuffix());
}

QObject* TestPlatform::pluginObject()
{
    // A loader going out of scope leaves its library loaded, and every loader of one file hands
    // out the same root object.
    QPluginLoader loader(pluginFilePath());
    return loader.instance();
}

TestPlatform* TestPlatform::instance()
{
    return qobject_cast<TestPlatform*>(pluginObject());
}
