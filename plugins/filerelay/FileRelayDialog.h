#pragma once

#include <QDialog>

class FileRelayController;
class FileRelayListModel;
class QButtonGroup;
class QCheckBox;
class QDialogButtonBox;
class QGroupBox;
class QLineEdit;
class QListView;
class QProgressBar;
class QRadioButton;

// Lets the teacher choose what the students do with the distributed files and where they go,
// then runs the distribution and shows its progress.
class FileRelayDialog : public QDialog
{
    Q_OBJECT
public:
    FileRelayDialog(FileRelayController* controller, QWidget* parent);
    ~FileRelayDialog() override;

    void accept() override;
    void reject() override;

private:
    void buildForm();

    struct Form
    {
        QGroupBox* optionsGroupBox;
        QCheckBox* overwriteExistingFiles;
        QRadioButton* transferOnly;
        QRadioButton* transferAndOpenProgram;
        QRadioButton* transferAndOpenFolder;
        QLineEdit* destinationDirectoryEdit;
        QButtonGroup* buttonGroup;
        QGroupBox* filesGroupBox;
        QListView* fileListView;
        QProgressBar* progressBar;
        QDialogButtonBox* buttonBox;
    };

    Form* m_form;
    FileRelayController* const m_controller;
    FileRelayListModel* m_model;
};
