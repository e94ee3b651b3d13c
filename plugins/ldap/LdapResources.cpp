/*
 * Registers the ldap resources once; a function-local static makes later calls no-ops.
 */
#include <QtGlobal>

#include "LdapResources.h"

static void registerLdapResources()
{
    Q_INIT_RESOURCE(ldap);
}

void ensureLdapResources()
{
    static const bool registered = (registerLdapResources(), true);
    Q_UNUSED(registered)
}
