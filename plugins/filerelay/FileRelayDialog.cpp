/*
 * Shows the options and file list of one distribution and drives the controller it is given. Start
 * (the Ok button) turns the options into controller flags and starts the transfer without closing
 * the dialog. Progress, errors and the end arrive as controller signals, and after the end only a
 * Close button remains. Cancel stops a running transfer before the dialog closes. The widgets live
 * in a plain Form struct built by buildForm, and a FileRelayListModel shows the files with their
 * state icons.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "FileRelayController.h"
#include "FileRelayDialog.h"
#include "FileRelayListModel.h"

FileRelayDialog::FileRelayDialog(FileRelayController* controller, QWidget* parent) :
    QDialog(parent),
    m_form(new Form),
    m_controller(controller),
    m_model(new FileRelayListModel(controller, this))
{
    buildForm();
    // Only the text changes; the button keeps its Ok role, so clicking Start still goes through
    // accepted and accept.
    m_form->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Start"));
    m_form->fileListView->setModel(m_model);

    connect(m_controller, &FileRelayController::progressChanged, m_form->progressBar, &QProgressBar::setValue);
    // On finished, the button box is reset to a single Close button. That button needs its own
    // connection because setStandardButtons replaces the box's buttons with new ones.
    connect(m_controller, &FileRelayController::finished, this, [this]() {
        m_form->buttonBox->setStandardButtons(QDialogButtonBox::Close);
        connect(m_form->buttonBox->button(QDialogButtonBox::Close), &QPushButton::clicked, this, &QDialog::close);
    });
    // Each error opens a modal message box. The controller's timer keeps firing inside the box's
    // own event loop, so the remaining files continue while the box is shown.
    connect(m_controller, &FileRelayController::errorOccurred, this, [this](const QString& message) {
        QMessageBox::critical(this, tr("File transfer error"), message, QMessageBox::Ok);
    });

    // Places the dialog one eighth of the available screen size from the top left and sizes it to
    // three quarters. On a 1920x1080 area, for example, it moves to 240,135 and becomes 1440x810.
    if (auto* screen = this->screen()) {
        const auto available = screen->availableSize();
        move(available.width() / 8, available.height() / 8);
        resize(qRound(qRound(available.width() * 3.0) * 0.25), qRound(qRound(available.height() * 3.0) * 0.25));
    }
}

// m_form is a plain struct, so it must be deleted here; its widgets are children of the dialog and
// go with it.
FileRelayDialog::~FileRelayDialog()
{
    delete m_form;
    delete m_model;
}

// Builds the widgets with their object names. The three radio buttons share a QButtonGroup, which
// keeps exactly one of them checked, starting with "Transfer only".
void FileRelayDialog::buildForm()
{
    setObjectName(QStringLiteral("FileRelayDialog"));
    setWindowTitle(tr("File transfer"));
    setWindowIcon(QIcon(QStringLiteral(":/filerelay/distribute-files.png")));

    auto* layout = new QVBoxLayout(this);

    auto& form = *m_form;
    form.optionsGroupBox = new QGroupBox(tr("Options"), this);
    form.optionsGroupBox->setObjectName(QStringLiteral("optionsGroupBox"));
    auto* grid = new QGridLayout(form.optionsGroupBox);
    form.overwriteExistingFiles = new QCheckBox(tr("Overwrite existing files"), form.optionsGroupBox);
    form.overwriteExistingFiles->setObjectName(QStringLiteral("overwriteExistingFiles"));
    form.transferOnly = new QRadioButton(tr("Transfer only"), form.optionsGroupBox);
    form.transferOnly->setObjectName(QStringLiteral("transferOnly"));
    form.transferOnly->setChecked(true);
    form.transferAndOpenProgram = new QRadioButton(tr("Transfer and open file(s) with associated program"), form.optionsGroupBox);
    form.transferAndOpenProgram->setObjectName(QStringLiteral("transferAndOpenProgram"));
    form.transferAndOpenFolder = new QRadioButton(tr("Transfer and open destination folder"), form.optionsGroupBox);
    form.transferAndOpenFolder->setObjectName(QStringLiteral("transferAndOpenFolder"));
    auto* destinationLabel = new QLabel(tr("Destination directory on remote computers:"), form.optionsGroupBox);
    form.destinationDirectoryEdit = new QLineEdit(form.optionsGroupBox);
    form.destinationDirectoryEdit->setObjectName(QStringLiteral("destinationDirectoryEdit"));
    form.destinationDirectoryEdit->setPlaceholderText(
        tr("Relative (Desktop/) or absolute (/tmp/ or C:\\TMP) or empty for configured directory"));
    grid->addWidget(form.overwriteExistingFiles, 0, 0, 1, 2);
    grid->addWidget(form.transferOnly, 1, 0, 1, 2);
    grid->addWidget(form.transferAndOpenProgram, 2, 0, 1, 2);
    grid->addWidget(form.transferAndOpenFolder, 3, 0, 1, 2);
    grid->addWidget(destinationLabel, 4, 0);
    grid->addWidget(form.destinationDirectoryEdit, 4, 1);
    form.buttonGroup = new QButtonGroup(this);
    form.buttonGroup->setObjectName(QStringLiteral("buttonGroup"));
    form.buttonGroup->addButton(form.transferOnly);
    form.buttonGroup->addButton(form.transferAndOpenProgram);
    form.buttonGroup->addButton(form.transferAndOpenFolder);

    form.filesGroupBox = new QGroupBox(tr("Files"), this);
    form.filesGroupBox->setObjectName(QStringLiteral("groupBox_2"));
    auto* filesLayout = new QVBoxLayout(form.filesGroupBox);
    form.fileListView = new QListView(form.filesGroupBox);
    form.fileListView->setObjectName(QStringLiteral("fileListView"));
    // The list is read-only; its names come from the controller through the model.
    form.fileListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    form.progressBar = new QProgressBar(form.filesGroupBox);
    form.progressBar->setObjectName(QStringLiteral("progressBar"));
    form.progressBar->setRange(0, 100);
    form.progressBar->setValue(0);
    filesLayout->addWidget(form.fileListView);
    filesLayout->addWidget(form.progressBar);

    // Ok and Cancel lead to accept and reject, which are both overridden below.
    form.buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    form.buttonBox->setObjectName(QStringLiteral("buttonBox"));
    connect(form.buttonBox, &QDialogButtonBox::accepted, this, &FileRelayDialog::accept);
    connect(form.buttonBox, &QDialogButtonBox::rejected, this, &FileRelayDialog::reject);

    layout->addWidget(form.optionsGroupBox);
    layout->addWidget(form.filesGroupBox);
    layout->addWidget(form.buttonBox);

    // Tab order is set only for the options and the file list; the destination field, progress bar
    // and buttons keep Qt's default placement.
    setTabOrder(form.overwriteExistingFiles, form.transferOnly);
    setTabOrder(form.transferOnly, form.transferAndOpenProgram);
    setTabOrder(form.transferAndOpenProgram, form.transferAndOpenFolder);
    setTabOrder(form.transferAndOpenFolder, form.fileListView);
}

// Unlike QDialog::accept, this leaves the dialog open: the options are locked and only Cancel
// remains, so the user can still abort the transfer. The radio group allows at most one of
// OpenTransferFolder and OpenFilesInApplication, and "Transfer only" adds nothing. An empty or
// blank destination leaves the controller's destination as it was, for instance one passed in when
// the distribution was initialized.
void FileRelayDialog::accept()
{
    m_form->optionsGroupBox->setEnabled(false);
    m_form->buttonBox->setStandardButtons(QDialogButtonBox::Cancel);

    FileRelayController::Flags flags = FileRelayController::Flag::Transfer;
    if (m_form->transferAndOpenFolder->isChecked()) {
        flags |= FileRelayController::Flag::OpenTransferFolder;
    }
    if (m_form->transferAndOpenProgram->isChecked()) {
        flags |= FileRelayController::Flag::OpenFilesInApplication;
    }
    if (m_form->overwriteExistingFiles->isChecked()) {
        flags |= FileRelayController::Flag::OverwriteExistingFiles;
    }

    const auto destination = m_form->destinationDirectoryEdit->text().trimmed();
    if (!destination.isEmpty()) {
        m_controller->setDestinationDirectory(destination);
    }

    m_controller->setFlags(flags);
    m_controller->start();
}

// Stops a running transfer first, which cancels its current file on all targets, then closes as
// usual.
void FileRelayDialog::reject()
{
    if (m_controller->isRunning()) {
        m_controller->stop();
    }
    QDialog::reject();
}
