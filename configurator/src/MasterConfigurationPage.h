#pragma once

#include <QStringList>

#include "ConfigurationPage.h"

class QListWidget;

// The settings the master program reads: folders, the monitoring view, remote access quality,
// how computers and guests are identified, the master's behaviour switches, the double-click
// feature and the machine-wide list of disabled features.
class MasterConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    MasterConfigurationPage();
    ~MasterConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

public Q_SLOTS:
    void enableFeature();
    void disableFeature();

public:
    // The page's widgets; public only for the binding table of the implementation.
    struct Form;

private:

    void buildForm();
    void fillDoubleClickFeatureComboBox();
    void refreshFeatureLists();
    void writeDisabledFeatures();

    Form* m_form;
    QStringList m_disabledFeatures;
};
