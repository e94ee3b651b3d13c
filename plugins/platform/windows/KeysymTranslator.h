#pragma once

#include <QtGlobal>

// Turns key events given as X11 keysyms into key input on the desktop of the calling thread:
// printable Latin-1 characters (with the modifiers the layout needs, or on the numeric keypad
// with Alt when the layout has no key for them), dead keys composing the next letter, and the
// function, editing and modifier keys of the shared keysym table. Ctrl+Alt+Delete becomes a
// request to the service for the secure attention sequence; the Hangul/Kana key switches the
// input method of the foreground window.
class KeysymTranslator
{
public:
    // The translator of this process (the pending dead key is process-wide).
    static KeysymTranslator& instance();

    // False when a key could not be delivered to the desktop; a keysym that types nothing by
    // design (an unlisted one, a dead key, Ctrl+Alt+Delete, the Hangul key) is no failure.
    bool keyEvent(quint32 keysym, bool pressed);

    quint32 pendingDeadKey() const { return m_pendingDeadKey; }

    // The Latin-1 character a dead key makes of a letter; the letter itself when it makes none.
    static quint32 compose(quint32 deadKey, quint32 character);

    // Asks the service for the secure attention sequence; nothing happens when it does not listen.
    static void requestSecureAttentionSequence();

private:
    bool characterEvent(quint32 character, bool pressed);
    bool typeOnKeypad(quint32 character);
    bool tableKeyEvent(quint32 keysym, bool pressed);
    static void switchInputMethod();

    quint32 m_pendingDeadKey{0};
};
