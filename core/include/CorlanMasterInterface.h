#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

class QWidget;
class ComputerControlInterface;
class ComputerControlInterfaceList;

namespace Configuration
{
class Object;
}

// What the master program offers feature providers. The core itself calls none of it.
class CORLAN_CORE_EXPORT CorlanMasterInterface : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QWidget* mainWindow() = 0;
    virtual Configuration::Object* userConfigurationObject() = 0;
    virtual void rebuildSubFeatureMenus() = 0;

    virtual ComputerControlInterface& localComputerControlInterface() = 0;
    virtual const ComputerControlInterfaceList& allComputerControlInterfaces() const = 0;
    virtual ComputerControlInterfaceList selectedComputerControlInterfaces() const = 0;
    // In the order the monitoring view shows them.
    virtual ComputerControlInterfaceList filteredComputerControlInterfaces() const = 0;

Q_SIGNALS:
    // Emitted just before the computer list is reset: whoever keeps computer handles drops them.
    void computerControlListModelAboutToReset();
};
