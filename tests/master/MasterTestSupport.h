#pragma once

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QStringList>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "NetworkObject.h"
#include "NetworkObjectModel.h"
#include "PluginManager.h"
#include "TestDirectory.h"

// The directory the master tests share: two locations named R1 (one inside H), a computer
// directly in H, an empty location R2 and a label at the top level.
namespace MasterTestSupport
{

struct Fixture
{
    NetworkObject r1{NetworkObject::Type::Location, QStringLiteral("R1")};
    NetworkObject pc1{NetworkObject::Type::Host, QStringLiteral("pc1"), QStringLiteral("pc1.lab"), {}, {}, {}, r1.uid()};
    NetworkObject pc2{NetworkObject::Type::Host, QStringLiteral("pc2"), QStringLiteral("pc2.lab"), {}, {}, {}, r1.uid()};
    NetworkObject h{NetworkObject::Type::Location, QStringLiteral("H")};
    NetworkObject hR1{NetworkObject::Type::Location, QStringLiteral("R1"), {}, {}, {}, {}, h.uid()};
    NetworkObject pc3{NetworkObject::Type::Host, QStringLiteral("pc3"), QStringLiteral("pc3.lab"), {}, {}, {}, hR1.uid()};
    NetworkObject pc4{NetworkObject::Type::Host, QStringLiteral("pc4"), QStringLiteral("pc4.lab"), {}, {}, {}, h.uid()};
    NetworkObject r2{NetworkObject::Type::Location, QStringLiteral("R2")};
    NetworkObject label{NetworkObject::Type::Label, QStringLiteral("note")};

    NetworkObjectList objects() const
    {
        return {r1, pc1, pc2, h, hR1, pc3, pc4, r2, label};
    }
};

inline TestDirectory* testDirectory()
{
    for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        if (auto* directory = qobject_cast<TestDirectory*>(object)) {
            return directory;
        }
    }
    return nullptr;
}

// A master's core over the test platform and the test directory plug-in, whose lazy directory
// holds the given objects, and further test plug-ins.
class DirectoryCore
{
public:
    DirectoryCore(const QString& logName, const NetworkObjectList& objects, const QStringList& plugins = {}) :
        m_folder(QStringList{QStringLiteral("test-platform"), QStringLiteral("test-directory-default")} + plugins),
        m_core(QCoreApplication::instance(), CorlanCore::Component::Master, logName),
        m_script(testDirectory())
    {
        if (m_script) {
            m_script->setLazy(true);
            m_script->setObjects(objects);
        }
    }

    CorlanCore& core()
    {
        return m_core;
    }

    // Null when the plug-in did not load.
    TestDirectory* script() const
    {
        return m_script;
    }

private:
    CoreTestSupport::PluginFolder m_folder;
    CorlanCore m_core;
    TestDirectory* const m_script;
};

// The tree as text, e.g. "R1(pc1,pc2),R2": names in model order, children in brackets, fetching
// what is not loaded yet.
inline QString render(QAbstractItemModel* model, const QModelIndex& parent = {})
{
    if (model->canFetchMore(parent)) {
        model->fetchMore(parent);
    }
    QStringList items;
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        auto text = index.data().toString();
        if (model->rowCount(index) > 0 || model->canFetchMore(index)) {
            const auto children = render(model, index);
            if (!children.isEmpty()) {
                text += QLatin1Char('(') + children + QLatin1Char(')');
            }
        }
        items.append(text);
    }
    return items.join(QLatin1Char(','));
}

// The first item (depth first) with the name on the path, e.g. {"H", "R1", "pc3"}.
inline QModelIndex find(const QAbstractItemModel* model, const QStringList& path, const QModelIndex& parent = {})
{
    if (path.isEmpty()) {
        return parent;
    }
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        if (index.data().toString() == path.first()) {
            return find(model, path.mid(1), index);
        }
    }
    return {};
}

}
