#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "DemoFeaturePlugin.h"

const Feature::Uid DemoFeaturePlugin::DemoUid{QStringLiteral("6f4cd922-b63e-40bf-9451-536065c7cdf9")};
const Feature::Uid DemoFeaturePlugin::DemoAllScreensUid{QStringLiteral("2aca1e9f-25f9-4d0f-9729-01b03c80ab28")};
const Feature::Uid DemoFeaturePlugin::DemoWindowUid{QStringLiteral("6f3c8e2a-9b1d-4c7e-a5f2-0d8e1b3c7a94")};

namespace
{

constexpr Feature::Flags SubFeatureFlags = Feature::Flag::Option | Feature::Flag::Master;

Feature::Flags checkedIf(bool checked)
{
    return checked ? (SubFeatureFlags | Feature::Flag::Checked) : SubFeatureFlags;
}

}

DemoFeaturePlugin::DemoFeaturePlugin(QObject* parent) :
    QObject(parent)
{
    readScreens();
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::screenAdded, this, &DemoFeaturePlugin::handleScreenAdded);
        connect(application, &QGuiApplication::screenRemoved, this, &DemoFeaturePlugin::handleScreenRemoved);
    }
    updateSubFeatures();
}

DemoFeaturePlugin::~DemoFeaturePlugin() = default;

QList<QScreen*> DemoFeaturePlugin::currentScreens() const
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::screens() : QList<QScreen*>();
}

void DemoFeaturePlugin::readScreens()
{
    m_screens = currentScreens();
}

Feature::Uid DemoFeaturePlugin::screenSubFeatureUid(int number)
{
    return QUuid::createUuidV5(DemoUid, QStringLiteral("DemoScreen%1").arg(number).toUtf8());
}

void DemoFeaturePlugin::updateSubFeatures()
{
    const bool noWindow = m_selectedWindow == 0;

    m_screenSubFeatures.clear();
    m_screenSubFeatures.append(Feature(QStringLiteral("DemoAllScreens"), checkedIf(m_screenSelection == 0 && noWindow),
                                       DemoAllScreensUid, DemoUid,
                                       m_screens.size() > 1 ? tr("All screens") : tr("Entire screen"), {}, {}, {}));
    if (m_screens.size() > 1) {
        for (int number = 1; number <= m_screens.size(); ++number) {
            const auto name = QStringLiteral("DemoScreen%1").arg(number);
            m_screenSubFeatures.append(Feature(name, checkedIf(m_screenSelection == number && noWindow),
                                               screenSubFeatureUid(number), DemoUid,
                                               CorlanCore::screenName(*m_screens[number - 1], number), {}, {}, {}));
        }
    }

    m_windowSubFeature = Feature(QStringLiteral("DemoWindow"), checkedIf(!noWindow), DemoWindowUid, DemoUid,
                                 noWindow ? tr("Share a window...")
                                          : tr("Window: %1").arg(m_selectedWindowTitle.left(WindowTitleMenuLength)),
                                 {}, {}, {});

    m_features = m_mainFeatures + m_screenSubFeatures;
    m_features.append(m_windowSubFeature);

    if (auto* core = CorlanCore::instance()) {
        if (auto* master = core->findChild<CorlanMasterInterface*>()) {
            master->rebuildSubFeatureMenus();
        }
    }
}

bool DemoFeaturePlugin::selectScreenSubFeature(const Feature::Uid& featureUid)
{
    for (int index = 0; index < m_screenSubFeatures.size(); ++index) {
        if (m_screenSubFeatures[index].uid() == featureUid) {
            m_screenSelection = index;
            m_selectedWindow = 0;
            m_selectedWindowTitle.clear();
            return true;
        }
    }
    return false;
}

void DemoFeaturePlugin::handleScreenAdded(QScreen* screen)
{
    readScreens();
    const auto position = m_screens.indexOf(screen);
    if (m_screenSelection > 0 && position >= 0 && position < m_screenSelection) {
        // Keeps pointing at the same screen.
        ++m_screenSelection;
    }
    updateSubFeatures();
}

void DemoFeaturePlugin::handleScreenRemoved(QScreen* screen)
{
    const auto position = m_screens.indexOf(screen) + 1;
    if (position > 0 && position == m_screenSelection) {
        m_screenSelection = 0;
    }
    readScreens();
    m_screenSelection = std::min(m_screenSelection, int(m_screens.size()));
    updateSubFeatures();
}

bool DemoFeaturePlugin::selectWindow(CorlanMasterInterface& master)
{
    const auto windows = enumerateWindows();
    if (windows.isEmpty()) {
        QMessageBox::information(master.mainWindow(), tr("Share a window"), tr("No windows available to share."));
        return false;
    }

    QDialog dialog(master.mainWindow());
    dialog.setWindowTitle(tr("Share a window"));
    dialog.resize(520, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    for (const auto& window : windows) {
        auto* item = new QListWidgetItem(window.title, list);
        item->setData(Qt::UserRole, QVariant::fromValue<quint64>(window.handle));
    }
    list->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(list);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);

    if (dialog.exec() != QDialog::Accepted || list->currentItem() == nullptr) {
        return false;
    }
    m_selectedWindow = list->currentItem()->data(Qt::UserRole).value<quint64>();
    m_selectedWindowTitle = list->currentItem()->text();
    m_screenSelection = 0;
    return true;
}
