#pragma once

#include <QMainWindow>

class QAbstractButton;
class QAction;
class QDialogButtonBox;
class QFrame;
class QLabel;
class QListWidget;
class QMenu;
class QScrollArea;
class QStackedWidget;
class ConfigurationPage;

// The configurator's window: the page list on the left, the page on the right and Apply/Reset
// below. Every page writes into the core configuration at once; only Apply saves and applies it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    void apply();
    void reset(bool onlyUi);
    void updateView();
    void switchToStandardView();
    void switchToAdvancedView();
    void updateSizes();
    void loadConfigurationPagePlugins();

    // Writes the whole configuration in memory, unsaved edits included, to the file (".json"
    // appended unless the name ends with it in any case), readable by its owner only. Whether
    // the file was written; the file name used goes to writtenPath when given.
    bool exportSettings(const QString& fileName, QString* writtenPath = nullptr);
    // Merges the file into the configuration in memory; the result waits for Apply.
    bool importSettings(const QString& fileName);

    bool hasUnsavedChanges() const
    {
        return m_configChanged;
    }

    // The pages in the order of the page list.
    QList<ConfigurationPage*> pages() const;

    QListWidget* pageSelector() const
    {
        return m_pageSelector;
    }
    QStackedWidget* configPages() const
    {
        return m_configPages;
    }
    QDialogButtonBox* buttonBox() const
    {
        return m_buttonBox;
    }

    // The size the window opens at: its pages whole, as far as the screen allows.
    QSize preferredSize() const;

    QScrollArea* scrollArea() const
    {
        return m_scrollArea;
    }

public Q_SLOTS:
    void configurationChanged();
    void resetOrApply(QAbstractButton* button);
    void loadSettingsFromFile();
    void saveSettingsToFile();
    void resetConfiguration();
    void aboutCorlan();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setupUi();
    void addPage(ConfigurationPage* page, const QIcon& icon, const QString& text, bool pluginPage);
    void setConfigChanged(bool changed);
    QList<ConfigurationPage*> descendantPages() const;
    void showManagerError(const char* operation, const QString& errorText);
    void showUserContextNotice();
    void widenForPage();

    static constexpr int BuiltinPageCount = 4;
    static constexpr int ScrollContentsMargin = 10;

    bool m_configChanged{false};
    bool m_sizedFromPolishedPages{false};

    QAction* m_actionQuit{nullptr};
    QAction* m_actionSaveSettings{nullptr};
    QAction* m_actionLoadSettings{nullptr};
    QAction* m_actionAboutCorlan{nullptr};
    QAction* m_actionAboutQt{nullptr};
    QAction* m_actionResetConfiguration{nullptr};
    QAction* m_viewModeStandard{nullptr};
    QAction* m_viewModeAdvanced{nullptr};
    QListWidget* m_pageSelector{nullptr};
    QScrollArea* m_scrollArea{nullptr};
    QStackedWidget* m_configPages{nullptr};
    QFrame* m_line{nullptr};
    QDialogButtonBox* m_buttonBox{nullptr};
    QLabel* m_userContextNotice{nullptr};
};
