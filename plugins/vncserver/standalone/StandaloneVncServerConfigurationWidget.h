#pragma once

#include <QWidget>

namespace Ui
{
class StandaloneVncServerConfigurationWidget;
}

class StandaloneVncServerConfiguration;

// Port and password of the separately running VNC server; every edit goes to the configuration at once.
class StandaloneVncServerConfigurationWidget : public QWidget
{
    Q_OBJECT
public:
    explicit StandaloneVncServerConfigurationWidget(StandaloneVncServerConfiguration& configuration,
                                                    QWidget* parent = nullptr);
    ~StandaloneVncServerConfigurationWidget() override;

private:
    Ui::StandaloneVncServerConfigurationWidget* m_ui;
    StandaloneVncServerConfiguration& m_configuration;
};
