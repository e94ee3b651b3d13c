#pragma once

#include <QtPlugin>

#include "ComputerControlInterface.h"

class QWidget;

// Offered by the plug-in that can show a computer's screen as a video stream instead of the VNC
// picture. The remote desk window looks the provider up at run time and reaches the returned
// widget only by name: its signal "streamActiveChanged(bool)" and its invokable methods
// "setViewArea(QRect,QRect)" and "setCursorVisible(bool)".
class LbxStreamProviderInterface
{
public:
    virtual ~LbxStreamProviderInterface() = default;

    // The widget belongs to the parent; null when no stream can be shown for the computer.
    virtual QWidget* createStreamView(const ComputerControlInterface::Pointer& computerControlInterface,
                                      QWidget* parent) = 0;
};

#define LbxStreamProviderInterface_iid "Labrix.LbxStreamProviderInterface"

Q_DECLARE_INTERFACE(LbxStreamProviderInterface, LbxStreamProviderInterface_iid)
