#pragma once

#include <QColor>
#include <QIcon>
#include <QModelIndex>
#include <QSize>
#include <QVariant>

class QAbstractProxyModel;

// The pictures the master's panels and dialogs share.

// A round coloured dot, 16×16, as the pairing dialog and the computer select panel draw states.
QIcon dotIcon(const QColor& color);

// The image of a row of the monitoring model for the spotlight and slideshow panels: the whole
// framebuffer, or the row's state image while there is none, scaled into the size.
QVariant computerImage(const QAbstractProxyModel* model, const QModelIndex& index, QSize size);
