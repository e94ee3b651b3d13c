#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "VncServerPluginInterface.h"

// A plug-in folder with the test platform and one VNC server plug-in of the build.
class VncServerPluginFolder : public CoreTestSupport::PluginFolder
{
public:
    explicit VncServerPluginFolder(const QString& plugin)
    {
        const QDir buildPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
        QFile::copy(buildPlugins.filePath(plugin + QStringLiteral(".so")),
                    QDir(path()).filePath(plugin + QStringLiteral(".so")));
    }

    // The plug-in object the core loaded from the folder.
    template<typename T>
    static T* find(const QString& name)
    {
        for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
            auto* plugin = qobject_cast<PluginInterface*>(object);
            if (plugin && plugin->name() == name && qobject_cast<VncServerPluginInterface*>(object)) {
                return qobject_cast<T*>(object);
            }
        }
        return nullptr;
    }
};
