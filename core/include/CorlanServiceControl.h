#pragma once

#include "ServiceControl.h"

// The service control of this system's own service program.
class CORLAN_CORE_EXPORT CorlanServiceControl : public ServiceControl
{
    Q_OBJECT
public:
    explicit CorlanServiceControl(QWidget* parent = nullptr);

    // Automatic start when enabled, start on demand otherwise; runs at once, without progress.
    bool setAutostart(bool enabled);
};
