#pragma once

#include "CorlanConfiguration.h"
#include "CorlanCore.h"

namespace PageFormSupport
{

// The configuration every page edits: the core's, in memory, saved only by Apply.
inline CorlanConfiguration& configuration()
{
    return *CorlanCore::instance()->configuration();
}

}
