/*
 * Test double for VncConnection that records, in arrival order, every key and pointer event handed
 * to it instead of sending it anywhere. Key and Pointer compare field by field, so a test can
 * QCOMPARE whole recorded lists. The toString overloads and metatype declarations let QtTest print
 * mismatches and carry the lists as data columns.
 */
#pragma once

#include <QByteArray>
#include <QList>

#include "VncConnection.h"

// A connection that is never started and keeps the input a view hands it, in order.
class RecordingVncConnection : public VncConnection
{
public:
    struct Key
    {
        unsigned int key;
        bool pressed;

        bool operator==(const Key& other) const
        {
            return key == other.key && pressed == other.pressed;
        }
    };

    struct Pointer
    {
        int x;
        int y;
        int buttonMask;

        bool operator==(const Pointer& other) const
        {
            return x == other.x && y == other.y && buttonMask == other.buttonMask;
        }
    };

    void keyEvent(unsigned int key, bool pressed) override
    {
        keys.append({key, pressed});
    }

    void mouseEvent(int x, int y, int buttonMask) override
    {
        pointers.append({x, y, buttonMask});
    }

    void clear()
    {
        keys.clear();
        pointers.clear();
    }

    // Appended to by keyEvent and emptied only by clear().
    QList<Key> keys;
    QList<Pointer> pointers;
};

// QtTest calls this to print a Key in a failed comparison; key 0x41 pressed prints as "0x41 down".
// qstrdup allocates the copy, which the framework frees.
inline char* toString(const RecordingVncConnection::Key& key)
{
    const QByteArray text = "0x" + QByteArray::number(key.key, 16) + (key.pressed ? " down" : " up");
    return qstrdup(text.constData());
}

inline char* toString(const RecordingVncConnection::Pointer& pointer)
{
    const QByteArray text = QByteArray::number(pointer.x) + ',' + QByteArray::number(pointer.y) + " mask " +
                            QByteArray::number(pointer.buttonMask);
    return qstrdup(text.constData());
}

Q_DECLARE_METATYPE(RecordingVncConnection::Key)
Q_DECLARE_METATYPE(QList<RecordingVncConnection::Key>)
