/*
 * Lists the PNG files of the screenshot directory, previews the current one with its metadata and
 * lets the user open or delete files. The list is a string model of file names that reloadList
 * rebuilds from the directory, and each path is rebuilt from a name and the directory. The file
 * system watcher reloads at once; the Filesystem object's modification signal goes through a
 * single-shot timer. setupUi builds the widgets into m_ui, which the panel deletes in its
 * destructor.
 */
#include "ScreenshotManagementPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "Screenshot.h"

ScreenshotManagementPanel::ScreenshotManagementPanel(QWidget* parent) :
    QWidget(parent),
    m_ui(new Form),
    m_fsModel(this),
    m_fsWatcher(this),
    m_reloadTimer(this)
{
    setupUi();

    auto* filesystem = CorlanCore::instance()->filesystem();
    // Created before the watcher is added, since QFileSystemWatcher cannot watch a path that does
    // not exist.
    filesystem->ensurePathExists(CorlanCore::instance()->configuration()->screenshotDirectory());
    m_fsWatcher.addPath(filesystem->screenshotDirectoryPath());
    connect(&m_fsWatcher, &QFileSystemWatcher::directoryChanged, this, &ScreenshotManagementPanel::reloadList);

    m_reloadTimer.setInterval(ReloadDelay);
    m_reloadTimer.setSingleShot(true);
    connect(&m_reloadTimer, &QTimer::timeout, this, &ScreenshotManagementPanel::reloadList);
    // Each modification signal restarts the single-shot timer, so a burst of signals ends in one
    // reload ReloadDelay ms after the last. qOverload picks the start that takes no arguments.
    connect(filesystem, &Filesystem::screenshotDirectoryModified, &m_reloadTimer, qOverload<>(&QTimer::start));

    m_ui->list->setModel(&m_fsModel);

    // Connected after setModel, because the view replaces its selection model when a model is set
    // and an earlier connection would be lost.
    connect(m_ui->list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { previewScreenshot(current); });
    connect(m_ui->list, &QListView::activated, this, &ScreenshotManagementPanel::openCurrentScreenshot);
    connect(m_ui->showBtn, &QPushButton::clicked, this, &ScreenshotManagementPanel::openCurrentScreenshot);
    connect(m_ui->deleteBtn, &QPushButton::clicked, this, &ScreenshotManagementPanel::deleteSelectedScreenshots);

    // This replaces the icon set in setupUi, so setupUi must run first.
    if (CorlanCore::useDarkMode()) {
        m_ui->showBtn->setIcon(QIcon(QStringLiteral(":/core/edit-find-dark.png")));
    }

    reloadList();
}

ScreenshotManagementPanel::~ScreenshotManagementPanel()
{
    delete m_ui;
}

void ScreenshotManagementPanel::reloadList()
{
    // The current file is kept by name, because setStringList resets the model and drops the
    // current index. If the name is gone after the reload, the current index is cleared. Other
    // selected rows are not restored.
    const auto currentName = m_ui->list->currentIndex().data().toString();

    const QDir directory(CorlanCore::instance()->filesystem()->screenshotDirectoryPath());
    // Only files matching *.png, sorted by name.
    const auto names = directory.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    m_fsModel.setStringList(names);

    const auto row = currentName.isEmpty() ? -1 : int(names.indexOf(currentName));
    m_ui->list->setCurrentIndex(row >= 0 ? m_fsModel.index(row) : QModelIndex());
}

QString ScreenshotManagementPanel::screenshotFilePath(const QModelIndex& index) const
{
    const auto name = m_fsModel.data(index, Qt::DisplayRole).toString();
    // An invalid index gives no name and so an empty path.
    if (name.isEmpty()) {
        return {};
    }
    return QDir(CorlanCore::instance()->filesystem()->screenshotDirectoryPath()).filePath(name);
}

void ScreenshotManagementPanel::previewScreenshot(const QModelIndex& index)
{
    const Screenshot screenshot(screenshotFilePath(index));
    showMetadata(screenshot);
}

void ScreenshotManagementPanel::showMetadata(const Screenshot& screenshot)
{
    m_ui->previewLbl->setPixmap(QPixmap::fromImage(screenshot.image()));
    m_ui->userLbl->setText(screenshot.user());
    m_ui->hostLbl->setText(screenshot.host());
    m_ui->dateLbl->setText(screenshot.date());
    m_ui->timeLbl->setText(screenshot.time());
}

void ScreenshotManagementPanel::openCurrentScreenshot()
{
    const auto index = m_ui->list->currentIndex();
    if (index.isValid()) {
        openScreenshotWindow(index);
    }
}

void ScreenshotManagementPanel::openScreenshotWindow(const QModelIndex& index)
{
    const auto path = screenshotFilePath(index);
    // A top-level label with no parent, which Qt deletes when the user closes it. The pixmap
    // scales with the window.
    auto* window = new QLabel;
    window->setPixmap(QPixmap(path));
    window->setScaledContents(true);
    window->setWindowTitle(QFileInfo(path).fileName());
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->showNormal();
}

void ScreenshotManagementPanel::deleteSelectedScreenshots()
{
    const auto selection = m_ui->list->selectionModel()->selectedIndexes();
    // Confirmation is asked only when more than one file is selected; a single file is deleted at
    // once.
    if (selection.size() > 1 &&
        QMessageBox::question(this, tr("Screenshot"), tr("Do you really want to delete all selected screenshots?"),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        return;
    }

    for (const auto& index : selection) {
        const auto path = screenshotFilePath(index);
        if (!path.isEmpty()) {
            // The result of the removal is not checked. The reload afterwards lists whatever files
            // remain, so a file that was not removed stays visible.
            QFile::remove(path);
        }
    }

    reloadList();
}

void ScreenshotManagementPanel::resizeEvent(QResizeEvent* event)
{
    const auto width = contentsRect().width();
    // The preview keeps a 16:9 frame of the panel's width, using integer division: 320 pixels wide
    // gives at most 180 high.
    m_ui->previewLbl->setMaximumSize(width, width * 9 / 16);
    QWidget::resizeEvent(event);
}

void ScreenshotManagementPanel::setupUi()
{
    // A name already given by the caller is kept.
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("ScreenshotManagementPanel"));
    }

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    m_ui->list = new QListView(this);
    m_ui->list->setObjectName(QStringLiteral("list"));
    m_ui->list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Extended selection lets several screenshots be selected for one deletion.
    m_ui->list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_ui->list->setToolTip(
        tr("All screenshots taken by you are listed here. You can take screenshots by clicking the \"Screenshot\" item "
           "in the context menu of a computer. The screenshots can be managed using the buttons below."));
    verticalLayout->addWidget(m_ui->list);

    m_ui->previewLbl = new QLabel(this);
    m_ui->previewLbl->setObjectName(QStringLiteral("previewLbl"));
    // The 1×1 minimum overrides the label's own minimum size, so the layout may shrink it below
    // the pixmap's size.
    m_ui->previewLbl->setMinimumSize(1, 1);
    m_ui->previewLbl->setScaledContents(true);
    verticalLayout->addWidget(m_ui->previewLbl);

    auto* grid = new QGridLayout;
    // The value column takes all the extra width.
    grid->setColumnStretch(1, 1);
    const auto addRow = [&](int row, QLabel*& caption, const QString& captionName, const QString& text, QLabel*& value,
                            const QString& valueName) {
        caption = new QLabel(text, this);
        caption->setObjectName(captionName);
        auto font = caption->font();
        font.setBold(true);
        caption->setFont(font);
        value = new QLabel(this);
        value->setObjectName(valueName);
        // The user and computer names come from the student's computer.
        value->setTextFormat(Qt::PlainText);
        grid->addWidget(caption, row, 0);
        grid->addWidget(value, row, 1);
    };
    addRow(0, m_ui->userDescLbl, QStringLiteral("userDescLbl"), tr("User:"), m_ui->userLbl, QStringLiteral("userLbl"));
    addRow(1, m_ui->dateDescLbl, QStringLiteral("dateDescLbl"), tr("Date:"), m_ui->dateLbl, QStringLiteral("dateLbl"));
    addRow(2, m_ui->timeDescLbl, QStringLiteral("timeDescLbl"), tr("Time:"), m_ui->timeLbl, QStringLiteral("timeLbl"));
    addRow(3, m_ui->hostDescLbl, QStringLiteral("hostDescLbl"), tr("Computer:"), m_ui->hostLbl, QStringLiteral("hostLbl"));
    verticalLayout->addLayout(grid);

    auto* horizontalLayout = new QHBoxLayout;
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    m_ui->showBtn = new QPushButton(QIcon(QStringLiteral(":/core/edit-find.png")), tr("Show"), this);
    m_ui->showBtn->setObjectName(QStringLiteral("showBtn"));
    m_ui->deleteBtn = new QPushButton(QIcon(QStringLiteral(":/core/edit-delete.png")), tr("Delete"), this);
    m_ui->deleteBtn->setObjectName(QStringLiteral("deleteBtn"));
    horizontalLayout->addWidget(m_ui->showBtn);
    horizontalLayout->addWidget(m_ui->deleteBtn);
    verticalLayout->addLayout(horizontalLayout);

    // A fixed 10-pixel gap below the buttons.
    verticalLayout->addItem(new QSpacerItem(16, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
}
