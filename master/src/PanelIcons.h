#pragma once

#include <QIcon>
#include <QToolButton>

// Small helpers for the side panels' button bars.
namespace PanelIcons
{

// A button showing one icon while unchecked and another while checked.
inline QIcon onOff(const QString& off, const QString& on)
{
    QIcon icon;
    icon.addFile(off, {}, QIcon::Normal, QIcon::Off);
    icon.addFile(on, {}, QIcon::Normal, QIcon::On);
    return icon;
}

inline QToolButton* toolButton(QWidget* parent, const QString& objectName, const QString& icon, const QString& toolTip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    if (!icon.isEmpty()) {
        button->setIcon(QIcon(icon));
    }
    button->setToolTip(toolTip);
    return button;
}

}
