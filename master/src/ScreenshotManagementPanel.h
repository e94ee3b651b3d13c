#pragma once

#include <QFileSystemWatcher>
#include <QStringListModel>
#include <QTimer>
#include <QWidget>

class QGridLayout;
class QLabel;
class QListView;
class QPushButton;
class Screenshot;

// The operator's screenshot folder as a list with a preview of the current entry and its user,
// computer, date and time; entries open in windows of their own and can be deleted. The list
// follows the folder.
class ScreenshotManagementPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ReloadDelay = 1000;

    struct Form
    {
        QListView* list{nullptr};
        QLabel* previewLbl{nullptr};
        QLabel* userDescLbl{nullptr};
        QLabel* userLbl{nullptr};
        QLabel* dateDescLbl{nullptr};
        QLabel* dateLbl{nullptr};
        QLabel* timeDescLbl{nullptr};
        QLabel* timeLbl{nullptr};
        QLabel* hostDescLbl{nullptr};
        QLabel* hostLbl{nullptr};
        QPushButton* showBtn{nullptr};
        QPushButton* deleteBtn{nullptr};
    };

    explicit ScreenshotManagementPanel(QWidget* parent = nullptr);
    ~ScreenshotManagementPanel() override;

    const Form& form() const
    {
        return *m_ui;
    }

    const QStringListModel& model() const
    {
        return m_fsModel;
    }

    void reloadList();
    QString screenshotFilePath(const QModelIndex& index) const;
    void previewScreenshot(const QModelIndex& index);
    void showMetadata(const Screenshot& screenshot);
    void openCurrentScreenshot();
    void openScreenshotWindow(const QModelIndex& index);
    void deleteSelectedScreenshots();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupUi();

    Form* m_ui;
    QStringListModel m_fsModel;
    QFileSystemWatcher m_fsWatcher;
    QTimer m_reloadTimer;
};
