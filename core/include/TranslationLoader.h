#pragma once

#include <QString>

#include "CorlanCoreExport.h"

// Finds, loads and installs one translation for the configured user-interface language, falling
// back to the operating system's language. Installed translators are children of the core object.
class CORLAN_CORE_EXPORT TranslationLoader
{
public:
    explicit TranslationLoader(const QString& resourceName);

    static bool load(const QString& resourceName);
};
