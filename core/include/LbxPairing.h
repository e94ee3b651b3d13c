#pragma once

#include "CorlanCoreExport.h"

// Pairing of a teacher's computer with the students' computers.
class CORLAN_CORE_EXPORT LbxPairing
{
public:
    // Makes sure the core's credentials hold a teacher key: the one already loaded, else the key
    // named by CORLAN_AUTH_KEY_NAME, else the first loadable key below the private-key folder.
    // Shows nothing to the user.
    static bool loadTeacherKey();

    // Whether any public key is installed below the public-key folder, paired or imported: each one
    // is a teacher key this computer trusts.
    static bool hasTrustedKeys();
};
