/*
 * QtTest's toString overloads for rfb rectangles and points, found through their namespace, so a
 * failing QCOMPARE prints coordinates.
 */
#pragma once

#include <QString>
#include <QtGlobal>

#include "capture/rfbRegion.h"

// How QCOMPARE prints rectangles and points.
namespace rfb
{
inline char* toString(const Rect& rect)
{
    return qstrdup(QString::asprintf("(%d,%d)-(%d,%d)", rect.left, rect.top, rect.right, rect.bottom).toUtf8().constData());
}
inline char* toString(const Point& point)
{
    return qstrdup(QString::asprintf("(%d,%d)", point.dx, point.dy).toUtf8().constData());
}
}
