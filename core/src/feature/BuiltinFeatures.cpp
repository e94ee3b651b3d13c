#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "CorlanCore.h"
#include "PluginManager.h"

BuiltinFeatures::BuiltinFeatures() :
    m_accessControlProvider(new AccessControlProvider)
{
    CorlanCore::instance()->pluginManager()->registerExtraPluginInterface(m_accessControlProvider);
}

BuiltinFeatures::~BuiltinFeatures()
{
    delete m_accessControlProvider;
}
