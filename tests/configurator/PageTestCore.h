#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PluginManager.h"
#include "TestDirectory.h"
#include "TestPlatform.h"

// A configurator core over the test platform, the scripted user-groups back-end and directory, and
// the test features, as the access-control and master page tests need it.
class PageTestCore
{
public:
    explicit PageTestCore(const QStringList& morePlugins = {})
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>(
            QStringList{QStringLiteral("test-platform"), QStringLiteral("test-directory-default"),
                        QStringLiteral("test-features")} +
            morePlugins);
        m_core = std::make_unique<CorlanCore>(qApp, CorlanCore::Component::Configurator, QStringLiteral("Configurator"));
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (auto* directory = qobject_cast<TestDirectory*>(object)) {
                m_directory = directory;
            }
        }
        setDefaultGroups();
    }

    ~PageTestCore()
    {
        m_core.reset();
        m_plugins.reset();
    }

    CorlanCore* core() const
    {
        return m_core.get();
    }

    CorlanConfiguration& configuration() const
    {
        return *m_core->configuration();
    }

    TestDirectory* directory() const
    {
        return m_directory;
    }

    TestPlatform* platform() const
    {
        return m_plugins->platform();
    }

    // alice: staff, teachers; bob: students; carol: staff. All groups: staff, students, teachers.
    void setDefaultGroups()
    {
        if (m_directory) {
            m_directory->setGroupsOfUsers({{QStringLiteral("alice"), {QStringLiteral("teachers"), QStringLiteral("staff")}},
                                           {QStringLiteral("bob"), {QStringLiteral("students")}},
                                           {QStringLiteral("carol"), {QStringLiteral("staff")}}});
        }
    }

    // Back to the defaults of every setting the page tests touch.
    void resetConfiguration()
    {
        auto& c = configuration();
        c.setAccessRestrictedToUserGroups(false);
        c.setAccessControlRulesProcessingEnabled(false);
        c.setAuthorizedUserGroups({});
        c.setAccessControlRules({});
        c.setUseDomainUserGroups(false);
        c.setDisabledFeatures({});
        setDefaultGroups();
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestDirectory* m_directory{nullptr};
};

namespace PageTest
{

template<typename T>
T* child(QObject* parent, const char* name)
{
    auto* widget = parent->findChild<T*>(QLatin1String(name));
    if (!widget) {
        qWarning() << "no child" << name;
    }
    return widget;
}

// Runs the function on the next modal dialog of type T (other than previous) once it shows.
template<typename T>
void onNextModal(const std::function<void(T*)>& function, QWidget* previous = nullptr)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, function, previous]() {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog && dialog != previous && dialog->isVisible()) {
            timer->stop();
            timer->deleteLater();
            function(dialog);
        }
    });
    timer->start(20);
}

inline QJsonArray rulesOf(const CorlanConfiguration& configuration)
{
    return configuration.accessControlRules();
}

}
