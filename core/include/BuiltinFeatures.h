#pragma once

#include "CorlanCoreExport.h"

class AccessControlProvider;

// The feature providers compiled into the core. They are registered with the plug-in manager after
// the loaded plug-ins, so every feature manager offers operations and messages to them last.
class CORLAN_CORE_EXPORT BuiltinFeatures
{
public:
    // Needs the core's plug-in manager, user-groups back-end manager and directory manager.
    BuiltinFeatures();
    ~BuiltinFeatures();

    BuiltinFeatures(const BuiltinFeatures&) = delete;
    BuiltinFeatures& operator=(const BuiltinFeatures&) = delete;

    AccessControlProvider& accessControlProvider() const
    {
        return *m_accessControlProvider;
    }

private:
    AccessControlProvider* m_accessControlProvider;
};
