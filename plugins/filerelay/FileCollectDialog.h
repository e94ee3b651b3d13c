#pragma once

#include <QDateTime>
#include <QDialog>

#include <functional>

class FileCollectController;
class FileCollectTreeModel;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;
class QTreeView;

// Lets the teacher set where and what to collect, runs the collection with a tree of every
// computer's files and opens the output directory afterwards.
class FileCollectDialog : public QDialog
{
    Q_OBJECT
public:
    FileCollectDialog(FileCollectController* controller, QWidget* parent);

    void accept() override;
    void reject() override;

    // The clock that names date-time collections; tests fix it.
    void setClock(const std::function<QDateTime()>& clock)
    {
        m_clock = clock;
    }

    FileCollectTreeModel* model() const
    {
        return m_model;
    }

private:
    void buildForm();
    void showOpenAndClose();
    // The overall progress with the failures so far, and at the end how the collection ended.
    void showStatus();

    FileCollectController* const m_controller;
    FileCollectTreeModel* m_model;
    std::function<QDateTime()> m_clock{&QDateTime::currentDateTime};

    QGroupBox* m_settingsGroupBox{};
    QLineEdit* m_sourceDirectoryEdit{};
    QLineEdit* m_filePatternEdit{};
    QComboBox* m_subfolderHandlingComboBox{};
    QLineEdit* m_destinationDirectoryEdit{};
    QToolButton* m_browseDestinationDirectoryButton{};
    QTreeView* m_collectionsTreeView{};
    QProgressBar* m_progressBar{};
    QLabel* m_statusLabel{};
    bool m_ended{false};
    bool m_cancelled{false};
    QDialogButtonBox* m_buttonBox{};
};
