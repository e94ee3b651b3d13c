#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <memory>

// What the keyboard facility and the input desktops share: an open desktop with its X
// connection (none on the recording desktop) and the keyboard layout read when it was opened.
namespace standin::detail::keyboard
{

// One key of the typing block: its X key code (the Linux input code + 8, which for this block is
// the PC set-1 scan code + 8), its virtual key and the characters of its two shift levels.
struct LayoutKey
{
    quint8 keycode = 0;
    quint8 virtualKey = 0;
    quint32 keysyms[2] = {0, 0};
};

using Layout = QList<LayoutKey>;

// The US layout, for the recording desktop.
const Layout& usLayout();

struct Desktop
{
    ~Desktop();

    QMutex mutex;
    // Null on the recording desktop and when the display could not be reached.
    void* display = nullptr;
    // The DISPLAY it was opened for; empty for the recording desktop.
    QByteArray displayName;
    Layout layout;
    bool failed = false;

    // Key codes the display's mapping leaves empty, lent to characters that have no key
    // (Input.h), and the keysym each is bound to now (0: none).
    bool spareKeycodesSearched = false;
    QList<quint8> spareKeycodes;
    QList<quint32> spareBindings;
    int nextSpare = 0;

    // Alt with keypad digits types the character of that code when Alt goes up: whether an Alt
    // key was pressed here, and the digits typed since.
    bool altHeld = false;
    QByteArray altDigits;

    bool isRecording() const { return displayName.isEmpty(); }
};

using DesktopPointer = std::shared_ptr<Desktop>;

// Presses or releases a key code bound to a keysym (a spare key code, bound when the keysym has
// none yet); the desktop's mutex is held and its display is open. False when no key code is spare
// or the display failed.
bool typeKeysym(Desktop& desktop, quint32 keysym, bool press);
// Gives the spare key codes back their empty mapping.
void releaseSpareKeycodes(Desktop& desktop);

// The keysym that types a character (a Unicode code point).
quint32 keysymOfCharacter(quint32 character);

// Whether an X desktop's display is still connected (read from the connection, no round trip);
// marks it failed when not. True for the recording desktop.
bool checkReachable(Desktop& desktop);

// Opens the desktop DISPLAY names (the recording desktop when it is empty); failed is set when
// the display cannot be reached.
DesktopPointer openDesktop();
// The desktop of the calling thread: the one it attached to, else this process's own.
DesktopPointer currentDesktop();
void attachThread(const DesktopPointer& desktop);
DesktopPointer attachedDesktop();

}
