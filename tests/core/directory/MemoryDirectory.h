#pragma once

#include "NetworkObjectDirectory.h"

// A directory back-end whose source is a list the test sets: update() brings the root level up to
// date from it and counts its calls.
class MemoryDirectory : public NetworkObjectDirectory
{
public:
    MemoryDirectory() :
        NetworkObjectDirectory(nullptr)
    {
    }

    void update() override
    {
        ++updateCount;
        replaceObjects(source, rootObject());
    }

    NetworkObject rootObject() const
    {
        return object(rootId(), rootId());
    }

    NetworkObjectList source;
    int updateCount{0};
};
