#pragma once

#include "ConfigurationPage.h"

class FileRelayConfiguration;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The configurator's page of the file transfer settings. Every widget is bound to its property;
// the collecting mode stays hidden, so a stored value is kept as it is.
class FileRelayConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit FileRelayConfigurationPage(FileRelayConfiguration& configuration, QWidget* parent = nullptr);

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

private:
    void buildForm();
    QToolButton* browseButton(const char* name, QLineEdit* lineEdit);

    FileRelayConfiguration& m_configuration;

    QCheckBox* m_rememberLastSourceDirectory{};
    QLineEdit* m_defaultSourceDirectory{};
    QLineEdit* m_destinationDirectory{};
    QCheckBox* m_createDestinationDirectory{};
    QLineEdit* m_filesToCollectSourceDirectory{};
    QLabel* m_collectingModeLabel{};
    QComboBox* m_collectingMode{};
    QLineEdit* m_filesToExcludeFromCollecting{};
    QCheckBox* m_collectFilesRecursively{};
    QLineEdit* m_collectedFilesDestinationDirectory{};
    QComboBox* m_collectionDirectory{};
    QComboBox* m_collectedFilesGroupingMode{};
    QComboBox* m_groupingAttributes[3]{};
    QToolButton* m_browseButtons[4]{};
};
