/*
 * Builds the collection dialog in code, fills it from the controller's settings and drives the
 * controller through Start, Cancel and Open. Before a run, accept names the collection according
 * to the controller's collection-directory mode, passes on the non-blank source and pattern fields
 * and the subfolder choice, makes sure the output directory exists and then starts the collection.
 * The controller's started and finished signals switch the buttons between Start/Cancel, Cancel
 * alone and Open/Close. The dialog's ended and cancelled flags decide which text showStatus
 * writes. While a run is going, reject stops it through finishCollection instead of closing the
 * dialog.
 */
#include <QComboBox>
#include <QDir>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "FileCollectController.h"
#include "FileCollectDialog.h"
#include "FileCollectTreeModel.h"
#include "Filesystem.h"
#include "ProgressItemDelegate.h"

FileCollectDialog::FileCollectDialog(FileCollectController* controller, QWidget* parent) :
    QDialog(parent),
    m_controller(controller)
{
    // buildForm creates every widget the following lines use, so it has to run first.
    buildForm();
    m_model = new FileCollectTreeModel(controller, this);
    m_buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Start"));
    // Column 2 is the one for which the tree model returns a percent number, and only that column
    // gets the progress delegate.
    m_collectionsTreeView->setItemDelegateForColumn(2, new ProgressItemDelegate(m_collectionsTreeView));
    m_collectionsTreeView->setModel(m_model);

    m_sourceDirectoryEdit->setText(m_controller->sourceDirectory());
    m_filePatternEdit->setText(m_controller->filePattern());
    m_destinationDirectoryEdit->setText(m_controller->destinationDirectory());

    // The destination edit is read-only, so this button is the way the destination changes. A
    // cancelled folder dialog returns an empty string, which leaves both the edit and the
    // controller as they were.
    connect(m_browseDestinationDirectoryButton, &QToolButton::clicked, this, [this]() {
        const auto directory = QFileDialog::getExistingDirectory(this, tr("Select destination directory"),
                                                                 m_destinationDirectoryEdit->text(),
                                                                 QFileDialog::ShowDirsOnly);
        if (!directory.isEmpty()) {
            m_destinationDirectoryEdit->setText(directory);
            m_controller->setDestinationDirectory(directory);
        }
    });
    // Every progress change refreshes both the bar and the status text.
    connect(m_controller, &FileCollectController::overallProgressChanged, this, &FileCollectDialog::showStatus);
    // A new run clears the flags of the previous one, locks the settings and leaves Cancel as the
    // only button.
    connect(m_controller, &FileCollectController::started, this, [this]() {
        m_ended = false;
        m_cancelled = false;
        m_settingsGroupBox->setEnabled(false);
        m_buttonBox->setStandardButtons(QDialogButtonBox::Cancel);
        showStatus();
    });
    // m_ended is set before showStatus so that the final text is chosen. The Open/Close set
    // replaces any buttons shown, including the Close button that reject leaves.
    connect(m_controller, &FileCollectController::finished, this, [this]() {
        m_ended = true;
        showOpenAndClose();
        showStatus();
    });

    // For an available size of 1920x1080, the dialog moves to (240, 135) and gets 1440x810:
    // qRound(1920 * 3.0) is 5760, and a quarter of that is 1440.
    if (auto* screen = this->screen()) {
        const auto available = screen->availableSize();
        move(available.width() / 8, available.height() / 8);
        resize(qRound(qRound(available.width() * 3.0) * 0.25), qRound(qRound(available.height() * 3.0) * 0.25));
    }
}

void FileCollectDialog::buildForm()
{
    setObjectName(QStringLiteral("FileCollectDialog"));
    setWindowTitle(tr("File transfer"));
    setWindowIcon(QIcon(QStringLiteral(":/filerelay/collect-files.png")));
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout_2"));

    m_settingsGroupBox = new QGroupBox(tr("Settings"), this);
    m_settingsGroupBox->setObjectName(QStringLiteral("settingsGroupBox"));
    auto* grid = new QGridLayout(m_settingsGroupBox);
    grid->setObjectName(QStringLiteral("sourceLayout"));
    // Each label becomes a child of the settings box and carries the given object name.
    const auto label = [this](const char* name, const QString& text) {
        auto* widget = new QLabel(text, m_settingsGroupBox);
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    m_sourceDirectoryEdit = new QLineEdit(m_settingsGroupBox);
    m_sourceDirectoryEdit->setObjectName(QStringLiteral("sourceDirectoryEdit"));
    m_sourceDirectoryEdit->setPlaceholderText(
        tr("Relative (Documents/) or absolute (/tmp/ or C:\\\\TMP) or empty for configured directory"));
    m_filePatternEdit = new QLineEdit(m_settingsGroupBox);
    m_filePatternEdit->setObjectName(QStringLiteral("filePatternEdit"));
    m_filePatternEdit->setPlaceholderText(tr("*.* or *.docx;*.pdf (leave empty for all files)"));
    m_subfolderHandlingComboBox = new QComboBox(m_settingsGroupBox);
    m_subfolderHandlingComboBox->setObjectName(QStringLiteral("subfolderHandlingComboBox"));
    // The order of these three items must match SubfolderHandling (Default, NonRecursive,
    // Recursive), because accept converts the current index straight into that enum.
    m_subfolderHandlingComboBox->addItems({tr("Default"), tr("Files in source directory only"),
                                           tr("Files in source directory and subdirectories")});
    m_destinationDirectoryEdit = new QLineEdit(m_settingsGroupBox);
    m_destinationDirectoryEdit->setObjectName(QStringLiteral("destinationDirectoryEdit"));
    m_destinationDirectoryEdit->setReadOnly(true);
    m_browseDestinationDirectoryButton = new QToolButton(m_settingsGroupBox);
    m_browseDestinationDirectoryButton->setObjectName(QStringLiteral("browseDestinationDirectoryButton"));
    m_browseDestinationDirectoryButton->setIcon(QIcon(QStringLiteral(":/core/document-open.png")));
    grid->addWidget(label("sourceDirLabel", tr("Source directory on remote computers")), 0, 0);
    grid->addWidget(m_sourceDirectoryEdit, 0, 1, 1, 2);
    grid->addWidget(label("filePatternLabel", tr("File pattern")), 1, 0);
    grid->addWidget(m_filePatternEdit, 1, 1, 1, 2);
    grid->addWidget(label("label_2", tr("Subfolder handling")), 2, 0);
    grid->addWidget(m_subfolderHandlingComboBox, 2, 1, 1, 2);
    grid->addWidget(label("filePatternLabel_2", tr("Local destination directory")), 3, 0);
    grid->addWidget(m_destinationDirectoryEdit, 3, 1);
    grid->addWidget(m_browseDestinationDirectoryButton, 3, 2);

    auto* collected = new QGroupBox(tr("Collected files"), this);
    collected->setObjectName(QStringLiteral("groupBox"));
    auto* collectedGrid = new QGridLayout(collected);
    collectedGrid->setObjectName(QStringLiteral("gridLayout"));
    m_collectionsTreeView = new QTreeView(collected);
    m_collectionsTreeView->setObjectName(QStringLiteral("collectionsTreeView"));
    m_collectionsTreeView->header()->setCascadingSectionResizes(true);
    m_collectionsTreeView->header()->setMinimumSectionSize(300);
    m_collectionsTreeView->header()->setDefaultSectionSize(300);
    auto* progressLabel = new QLabel(tr("Overall progress"), collected);
    progressLabel->setObjectName(QStringLiteral("label"));
    m_progressBar = new QProgressBar(collected);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setValue(0);
    collectedGrid->addWidget(m_collectionsTreeView, 0, 0, 1, 2);
    collectedGrid->addWidget(progressLabel, 1, 0);
    collectedGrid->addWidget(m_progressBar, 1, 1);
    m_statusLabel = new QLabel(collected);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setWordWrap(true);
    collectedGrid->addWidget(m_statusLabel, 2, 0, 1, 2);

    // The constructor renames Ok to Start. Both signals go to the overridden accept and reject, so
    // pressing Start does not close the dialog.
    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &FileCollectDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &FileCollectDialog::reject);

    layout->addWidget(m_settingsGroupBox);
    layout->addWidget(collected);
    layout->addWidget(m_buttonBox);
}

// accept checks for the Open button to tell a finished run from a new start. In dark mode the icon
// name becomes ":/core/document-open-dark.png".
void FileCollectDialog::showOpenAndClose()
{
    m_buttonBox->setStandardButtons(QDialogButtonBox::Open | QDialogButtonBox::Close);
    auto* open = m_buttonBox->button(QDialogButtonBox::Open);
    open->setText(tr("Open output directory"));
    open->setIcon(QIcon(QStringLiteral(":/core/document-open%1.png")
                            .arg(CorlanCore::useDarkMode() ? QStringLiteral("-dark") : QString())));
}

void FileCollectDialog::showStatus()
{
    m_progressBar->setValue(m_controller->overallProgress());
    const auto failed = m_controller->failedFileCount();
    // %p% is the progress bar's percent placeholder and %n is the plural count given to tr. At 40%
    // with 3 failures the bar reads "40% (3 file(s) failed)".
    m_progressBar->setFormat(failed > 0 ? tr("%p% (%n file(s) failed)", "", failed) : QStringLiteral("%p%"));

    QString text;
    // A cancelled end takes precedence over a normal end. A run that is still going with no
    // failures gets an empty text, which clears the label.
    if (m_ended && m_cancelled) {
        text = failed > 0 ? tr("The collection was cancelled; %n file(s) could not be collected.", "", failed)
                          : tr("The collection was cancelled.");
    } else if (m_ended) {
        text = failed > 0 ? tr("The collection ended; %n file(s) could not be collected. The list shows why.", "", failed)
                          : tr("The collection ended without failures.");
    } else if (failed > 0) {
        text = tr("%n file(s) could not be collected so far.", "", failed);
    }
    m_statusLabel->setText(text);
    m_statusLabel->setStyleSheet(failed > 0 ? QStringLiteral("color: #c00000;") : QString());
}

void FileCollectDialog::accept()
{
    // After a run, Start has become Open. It shows the output directory and keeps the dialog open.
    if (m_buttonBox->button(QDialogButtonBox::Open)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_controller->outputDirectory() + QDir::separator()));
        return;
    }

    switch (m_controller->collectionDirectory()) {
    case FileCollectController::CollectionDirectory::DateTimeSubdirectory:
        // The name is eight date digits, an underscore and four time digits, taken from m_clock so
        // that a fixed clock gives a known name.
        m_controller->setCollectionName(m_clock().toString(QStringLiteral("yyyyMMdd_HHmm")));
        break;
    case FileCollectController::CollectionDirectory::PromptUserForName: {
        const auto name = QInputDialog::getText(this, tr("Enter collection name"),
                                                tr("Please enter a name for this file collection:"), QLineEdit::Normal, {});
        // An empty name, as from a cancelled prompt, stops Start before any setting reaches the
        // controller.
        if (name.isEmpty()) {
            return;
        }
        m_controller->setCollectionName(name);
        break;
    }
    case FileCollectController::CollectionDirectory::DestinationDirectory:
        break;
    }

    // A blank field keeps whatever value the controller already holds rather than clearing it.
    const auto source = m_sourceDirectoryEdit->text().trimmed();
    if (!source.isEmpty()) {
        m_controller->setSourceDirectory(source);
    }
    const auto pattern = m_filePatternEdit->text().trimmed();
    if (!pattern.isEmpty()) {
        m_controller->setFilePattern(pattern);
    }
    m_controller->setSubfolderHandling(FileCollectController::SubfolderHandling(m_subfolderHandlingComboBox->currentIndex()));

    // If the directory cannot be created, the collection does not start. The source, pattern,
    // subfolder and name settings set above stay in the controller.
    const auto outputDirectory = m_controller->outputDirectory();
    if (CorlanCore::instance()->filesystem()->ensurePathExists(outputDirectory)) {
        m_controller->startCollection();
    } else {
        QMessageBox::critical(this, tr("Output directory creation failed"),
                              tr("The output directory \"%1\" does not exist and could not be created. Please check the "
                                 "configuration and the file permissions for the configured destination directory.")
                                  .arg(outputDirectory),
                              QMessageBox::Ok);
    }
}

void FileCollectDialog::reject()
{
    // When nothing is running, this closes the dialog as usual, also from the Close button after a
    // run has ended.
    if (!m_controller->isRunning()) {
        QDialog::reject();
        return;
    }
    // m_cancelled is set before finishCollection, so a finished signal raised during that call
    // already shows the cancelled text. Only Close remains, and the next press goes through the
    // isRunning check again.
    m_cancelled = true;
    m_controller->finishCollection();
    m_buttonBox->setStandardButtons(QDialogButtonBox::Close);
}
