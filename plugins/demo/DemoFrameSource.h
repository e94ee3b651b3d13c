#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QRect>

// What the broadcast server needs of the screen capture: encoded frames, cursor shapes and cursor
// positions as signals on the server's thread, in the order they were made, and a few controls.
// The capture proper runs in a thread of its own behind this; tests put synthetic frames in its place.
class DemoFrameSource : public QObject
{
    Q_OBJECT
public:
    enum SourceMode {
        WholeDesktop = 0,
        Rectangle = 1,
        Window = 2
    };

    using QObject::QObject;
    ~DemoFrameSource() override = default;

    virtual void setSource(int mode, const QRect& rect, quint64 window) = 0;
    // The next frame (or the one after it) is to be a key frame.
    virtual void requestKeyFrame() = 0;
    // kbit/s; 0 = none.
    virtual void setBitrateLimit(int kbps) = 0;
    // Starts producing, in a thread with the caller's priority.
    virtual void start() = 0;
    // Stops producing and waits up to 5000 ms for the thread.
    virtual void stop() = 0;

Q_SIGNALS:
    void frameReady(const QByteArray& data, bool keyFrame, int tid, int codec, int width, int height, int originX,
                    int originY, int bitrateKbps, int maxBitrateKbps, const QString& encoderName);
    void cursorShapeReady(quint32 shapeId, int hotspotX, int hotspotY, const QImage& image);
    void cursorPosReady(int x, int y, bool visible, quint32 shapeId);
};
