/*
 * Stands in for the master with no window, no user configuration object and a menu rebuild that
 * does nothing. Each computer list it returns is empty. Asking it for the local computer control
 * interface stops the process through qFatal.
 */
#pragma once

#include "ComputerControlInterfaceList.h"
#include "CorlanMasterInterface.h"

// A master that offers nothing but an empty computer list, for provider and dispatch tests.
class MasterStub : public CorlanMasterInterface
{
public:
    QWidget* mainWindow() override
    {
        return nullptr;
    }
    Configuration::Object* userConfigurationObject() override
    {
        return nullptr;
    }
    void rebuildSubFeatureMenus() override
    {
    }
    ComputerControlInterface& localComputerControlInterface() override
    {
        qFatal("not used by these tests");
    }
    const ComputerControlInterfaceList& allComputerControlInterfaces() const override
    {
        return m_computers;
    }
    ComputerControlInterfaceList selectedComputerControlInterfaces() const override
    {
        return {};
    }
    ComputerControlInterfaceList filteredComputerControlInterfaces() const override
    {
        return {};
    }

private:
    // A member, never filled, so that the const reference returned from
    // allComputerControlInterfaces stays valid.
    ComputerControlInterfaceList m_computers;
};
