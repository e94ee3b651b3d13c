#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "FeatureProviderInterface.h"
#include "PluginManager.h"

// The master as feature plug-ins see it: a main window and the computers the view shows.
class FeatureTestMaster : public CorlanMasterInterface
{
public:
    QWidget* mainWindow() override
    {
        return &m_mainWindow;
    }

    Configuration::Object* userConfigurationObject() override
    {
        return nullptr;
    }

    void rebuildSubFeatureMenus() override
    {
    }

    ComputerControlInterface& localComputerControlInterface() override
    {
        return m_local;
    }

    const ComputerControlInterfaceList& allComputerControlInterfaces() const override
    {
        return m_shown;
    }

    ComputerControlInterfaceList selectedComputerControlInterfaces() const override
    {
        return m_shown;
    }

    ComputerControlInterfaceList filteredComputerControlInterfaces() const override
    {
        return m_shown;
    }

    void setShownComputers(const ComputerControlInterfaceList& computers)
    {
        m_shown = computers;
    }

private:
    QWidget m_mainWindow;
    ComputerControlInterface m_local;
    ComputerControlInterfaceList m_shown;
};

// Answers every message box that comes up with the given button, keeping titles and texts.
class MessageBoxAnswerer : public QObject
{
public:
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok)
    {
        connect(&m_timer, &QTimer::timeout, this, [this, answer]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles.append(box->windowTitle());
                texts.append(box->text());
                box->done(answer);
            }
        });
        m_timer.start(50);
    }

    QStringList titles;
    QStringList texts;

private:
    QTimer m_timer;
};

namespace FeatureTestSupport
{

// Copies a plug-in of the build ("screenblock", ...) into a plug-in folder of the test.
inline bool copyBuiltPlugin(const QString& folder, const QString& name)
{
    const QDir plugins(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
    return QFile::copy(plugins.filePath(name + QStringLiteral(".so")), QDir(folder).filePath(name + QStringLiteral(".so")));
}

// The provider of the feature among the plug-ins the core loaded; null when none has it.
inline FeatureProviderInterface* provider(const CorlanCore& core, Feature::Uid featureUid)
{
    for (auto* object : core.pluginManager()->pluginObjects()) {
        auto* provider = qobject_cast<FeatureProviderInterface*>(object);
        if (provider && provider->hasFeature(featureUid)) {
            return provider;
        }
    }
    return nullptr;
}

}
