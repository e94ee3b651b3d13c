#pragma once

#include <QLatin1String>
#include <QList>
#include <QWidget>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"

// Small helpers for pages built in code: object names are what bindings, view modes and tests
// find widgets by, so every widget gets one where it is made.
namespace PageFormSupport
{

// The configuration every page edits: the core's, in memory, saved only by Apply.
inline CorlanConfiguration& configuration()
{
    return *CorlanCore::instance()->configuration();
}

template<typename T>
T* named(T* object, const char* name)
{
    object->setObjectName(QLatin1String(name));
    return object;
}

inline void setTabOrder(const QList<QWidget*>& widgets)
{
    for (int i = 1; i < widgets.size(); ++i) {
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
    }
}

}
