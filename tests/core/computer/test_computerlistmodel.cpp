/*
 * Checks the drag-and-drop rules and the settings snapshot of ComputerListModel through
 * ThreeRowModel, a subclass that only supplies three flat rows. initTestCase creates a plugin
 * folder and a master CorlanCore, and cleanupTestCase drops the core again. settingsAreReadOnce
 * changes that core's configuration before building a second model. Each model reads its display,
 * uid, grid sizing, visibility, sort order and aspect ratio settings when it is constructed and
 * keeps them, so a model built earlier goes on reporting the old values.
 */
#include <QtTest>

#include <memory>

#include "ComputerListModel.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"

namespace
{

// Fills in row count and data so the base class's flags, drag and drop actions and settings can be
// tested without real computers.
class ThreeRowModel : public ComputerListModel
{
public:
    using ComputerListModel::ComputerListModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A valid parent means a child level, which has no rows, so the model stays a flat list.
        return parent.isValid() ? 0 : 3;
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // The display role carries the row number, and every other role gives an invalid QVariant.
        return role == Qt::DisplayRole ? QVariant(index.row()) : QVariant();
    }
};

}

class ComputerListModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        // The core has to exist before any model is built, since the models read their settings
        // from its configuration.
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ComputerListModelTest"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void rowsAreMovedNeverCopied()
    {
        const ThreeRowModel model;

        QCOMPARE(model.supportedDragActions(), Qt::MoveAction);
        QCOMPARE(model.supportedDropActions(), Qt::MoveAction);

        // An invalid index stands for the space between rows: a moved row may be dropped there,
        // but the space itself cannot be dragged.
        const auto between = model.flags({});
        QVERIFY(between.testFlag(Qt::ItemIsDropEnabled));
        QVERIFY(!between.testFlag(Qt::ItemIsDragEnabled));

        // A row can be dragged, is enabled and can be selected, but nothing can be dropped onto
        // it, so a drop only reorders rows and never merges them.
        const auto row = model.flags(model.index(0));
        QVERIFY(row.testFlag(Qt::ItemIsDragEnabled));
        QVERIFY(!row.testFlag(Qt::ItemIsDropEnabled));
        QVERIFY(row.testFlag(Qt::ItemIsEnabled));
        QVERIFY(row.testFlag(Qt::ItemIsSelectable));
    }

    void settingsAreReadOnce()
    {
        auto& configuration = *m_core->configuration();
        const ThreeRowModel defaults;
        QCOMPARE(defaults.displayRoleContent(), ComputerListModel::DisplayRoleContent::UserAndComputerName);
        QCOMPARE(defaults.uidRoleContent(), ComputerListModel::UidRoleContent::NetworkObjectUid);
        QCOMPARE(defaults.gridSizingMode(), ComputerListModel::GridSizingMode::FullLengthLabels);
        QCOMPARE(defaults.visibilityMode(), ComputerListModel::VisibilityMode::Normal);
        QCOMPARE(defaults.sortOrder(), ComputerListModel::SortOrder::ComputerAndUserName);
        QCOMPARE(defaults.aspectRatio(), ComputerListModel::AspectRatio::Auto);

        configuration.setComputerDisplayRoleContent(ComputerListModel::DisplayRoleContent::ComputerName);
        configuration.setComputerUidRoleContent(ComputerListModel::UidRoleContent::SessionMetaDataHash);
        configuration.setComputerMonitoringGridSizingMode(ComputerListModel::GridSizingMode::MaximizedThumbnails);
        configuration.setComputerMonitoringVisibilityMode(ComputerListModel::VisibilityMode::Hidden);
        configuration.setComputerMonitoringAspectRatio(ComputerListModel::AspectRatio::AR4_3);
        // stored as the integer it is in every store
        configuration.computerMonitoringSortOrderProperty()->setVariantValue(3);

        // Built after the changes, this model picks up every new value, including the sort order
        // that was stored as a bare integer.
        const ThreeRowModel model;
        QCOMPARE(model.displayRoleContent(), ComputerListModel::DisplayRoleContent::ComputerName);
        QCOMPARE(model.uidRoleContent(), ComputerListModel::UidRoleContent::SessionMetaDataHash);
        QCOMPARE(model.gridSizingMode(), ComputerListModel::GridSizingMode::MaximizedThumbnails);
        QCOMPARE(model.visibilityMode(), ComputerListModel::VisibilityMode::Hidden);
        QCOMPARE(model.sortOrder(), ComputerListModel::SortOrder::LastPartOfUserName);
        QCOMPARE(model.aspectRatio(), ComputerListModel::AspectRatio::AR4_3);

        // a model shows a changed setting only when it is created again
        QCOMPARE(defaults.sortOrder(), ComputerListModel::SortOrder::ComputerAndUserName);
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(ComputerListModelTest)
#include "test_computerlistmodel.moc"
