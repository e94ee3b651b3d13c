/*
 * Marks core classes for export when building the core library, import otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(CORLAN_CORE_BUILD)
#define CORLAN_CORE_EXPORT Q_DECL_EXPORT
#else
#define CORLAN_CORE_EXPORT Q_DECL_IMPORT
#endif
