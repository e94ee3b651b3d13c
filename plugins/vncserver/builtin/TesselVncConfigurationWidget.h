#pragma once

#include <QWidget>

namespace Ui
{
class TesselVncConfigurationWidget;
}

class TesselVncConfiguration;

// The "TesselVNC" settings page; every edit goes to the configuration at once.
class TesselVncConfigurationWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TesselVncConfigurationWidget(TesselVncConfiguration& configuration);
    ~TesselVncConfigurationWidget() override;

private:
    Ui::TesselVncConfigurationWidget* m_ui;
    TesselVncConfiguration& m_configuration;
};
