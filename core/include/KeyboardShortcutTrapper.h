#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// Keeps the system shortcuts of the local keyboard from the local desktop while enabled and
// reports each one, so a remote view can forward it to the remote computer instead.
class CORLAN_CORE_EXPORT KeyboardShortcutTrapper : public QObject
{
    Q_OBJECT
public:
    enum class Shortcut {
        NoShortcut,
        AltTab,
        AltEsc,
        AltSpace,
        AltF4,
        CtrlEsc,
        SuperKeyDown,
        SuperKeyUp
    };
    Q_ENUM(Shortcut)

    using QObject::QObject;

    virtual void setEnabled(bool on) = 0;

Q_SIGNALS:
    void shortcutTrapped(KeyboardShortcutTrapper::Shortcut shortcut);
};
