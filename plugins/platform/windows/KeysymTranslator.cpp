#include "KeysymTranslator.h"
#include "SasEventListener.h"
#include "standin/Events.h"
#include "standin/Keyboard.h"
#include "standin/KeysymTable.h"

using namespace standin::keyboard;

namespace
{

constexpr quint32 FirstDeadKey = 0xFE50;
constexpr quint32 LastDeadKey = 0xFE60;

bool isCharacter(quint32 keysym)
{
    return (keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF);
}

bool isDown(int virtualKey)
{
    return asyncKeyState(virtualKey) & 0x8000;
}

// Sends one key event with the key's scan code; false when it could not be delivered.
bool send(quint8 virtualKey, quint32 flags)
{
    return keybdEvent(virtualKey, quint8(mapVirtualKey(virtualKey, VkToVsc)), flags, 0);
}

bool down(quint8 virtualKey, quint32 flags = 0)
{
    return send(virtualKey, flags);
}

bool up(quint8 virtualKey, quint32 flags = 0)
{
    return send(virtualKey, flags | KeyUp);
}

// What a dead key makes of the letters it changes.
struct Composition
{
    quint32 deadKey;
    const char* letters;
    quint8 results[16];
};

constexpr Composition Compositions[] = {
    {0xFE50, "ACEIOUYaceinouy", {0xC0, 0xC7, 0xC8, 0xCC, 0xD2, 0xD9, 0xDD, 0xE0, 0xE7, 0xE8, 0xEC, 0xF1, 0xF2, 0xF9, 0xFD}},
    {0xFE51, "ACEIOUYaceinouy", {0xC1, 0xC7, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE7, 0xE9, 0xED, 0xF1, 0xF3, 0xFA, 0xFD}},
    {0xFE52, "ACEIOUaceinouy", {0xC2, 0xC7, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xE7, 0xEA, 0xEE, 0xF1, 0xF4, 0xFB, 0xFF}},
    {0xFE53, "ACEIOUaceinouy", {0xC3, 0xC7, 0xCB, 0xCF, 0xD5, 0xDC, 0xE3, 0xE7, 0xEB, 0xEF, 0xF1, 0xF5, 0xFC, 0xFF}},
    {0xFE57, "ACEIOUaceiouy", {0xC4, 0xC7, 0xCB, 0xCF, 0xD6, 0xDC, 0xE4, 0xE7, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF}},
    {0xFE5B, "Cc", {0xC7, 0xE7}},
};

}

KeysymTranslator& KeysymTranslator::instance()
{
    static KeysymTranslator translator;
    return translator;
}

quint32 KeysymTranslator::compose(quint32 deadKey, quint32 character)
{
    for (const auto& row : Compositions) {
        if (row.deadKey != deadKey) {
            continue;
        }
        for (int i = 0; row.letters[i]; ++i) {
            if (quint32(uchar(row.letters[i])) == character) {
                return row.results[i];
            }
        }
    }
    return character;
}

void KeysymTranslator::requestSecureAttentionSequence()
{
    auto event = standin::events::Event::open(QLatin1String(SasEventListener::RequestEventName));
    if (!event.isNull()) {
        event.set();
        event.close();
    }
}

bool KeysymTranslator::keyEvent(quint32 keysym, bool pressed)
{
    if (keysym >= FirstDeadKey && keysym <= LastDeadKey) {
        m_pendingDeadKey = keysym;
        return true;
    }
    if (isCharacter(keysym)) {
        return characterEvent(keysym, pressed);
    }
    return tableKeyEvent(keysym, pressed);
}

bool KeysymTranslator::characterEvent(quint32 character, bool pressed)
{
    // A release leaves the dead key for the next letter pressed.
    if (pressed && m_pendingDeadKey) {
        character = compose(m_pendingDeadKey, character);
        m_pendingDeadKey = 0;
    }

    const auto scan = vkKeyScan(char16_t(character));
    if (scan == -1) {
        return pressed ? typeOnKeypad(character) : true;
    }
    const auto virtualKey = quint8(scan & 0xFF);
    if (!pressed) {
        return up(virtualKey);
    }

    auto modifiers = (scan >> 8) & 0xFF;
    if (keyState(VkCapital) & 1) {
        modifiers ^= 1;
    }

    bool ok = true;
    const bool controlPressed = (modifiers & 2) && !isDown(VkControl);
    if (controlPressed) {
        ok &= down(VkControl);
    }
    const bool altPressed = (modifiers & 4) && !isDown(VkMenu);
    if (altPressed) {
        ok &= down(VkMenu);
    }

    if (modifiers & 1) {
        const bool shiftPressed = !isDown(VkShift);
        if (shiftPressed) {
            ok &= down(VkShift);
        }
        ok &= down(virtualKey);
        if (shiftPressed) {
            ok &= up(VkShift);
        }
    } else if (virtualKey == VkSpace) {
        ok &= down(virtualKey);
    } else if (isDown(VkLShift)) {
        ok &= up(VkLShift);
        if (isDown(VkRShift)) {
            ok &= up(VkRShift);
            ok &= down(virtualKey);
            ok &= down(VkRShift);
        } else {
            ok &= down(virtualKey);
        }
        ok &= down(VkLShift);
    } else if (isDown(VkRShift)) {
        ok &= up(VkRShift);
        ok &= down(virtualKey);
        ok &= down(VkRShift);
    } else {
        ok &= down(virtualKey);
    }

    if (altPressed) {
        ok &= up(VkMenu);
    }
    if (controlPressed) {
        ok &= up(VkControl);
    }
    return ok;
}

// Alt held while the character code is typed on the numeric keypad, with a leading 0 for the
// code page of the character.
bool KeysymTranslator::typeOnKeypad(quint32 character)
{
    bool ok = true;
    const bool leftShiftReleased = isDown(VkLShift);
    if (leftShiftReleased) {
        ok &= up(VkLShift);
    }
    const bool rightShiftReleased = isDown(VkRShift);
    if (rightShiftReleased) {
        ok &= up(VkRShift);
    }
    ok &= down(VkMenu);
    for (const auto digit : {0u, (character / 100) % 10, (character / 10) % 10, character % 10}) {
        ok &= down(quint8(VkNumpad0 + digit));
        ok &= up(quint8(VkNumpad0 + digit));
    }
    ok &= up(VkMenu);
    if (rightShiftReleased) {
        ok &= down(VkRShift);
    }
    if (leftShiftReleased) {
        ok &= down(VkLShift);
    }
    return ok;
}

bool KeysymTranslator::tableKeyEvent(quint32 keysym, bool pressed)
{
    const auto key = findKeysymKey(keysym);
    if (!key) {
        return true;
    }
    if (pressed && key->virtualKey == VkDelete && isDown(VkControl) && isDown(VkMenu)) {
        requestSecureAttentionSequence();
        return true;
    }
    if (pressed && key->virtualKey == VkKana) {
        switchInputMethod();
        return true;
    }
    const quint32 flags = key->extended ? quint32(ExtendedKey) : 0u;
    return pressed ? down(key->virtualKey, flags) : up(key->virtualKey, flags);
}

void KeysymTranslator::switchInputMethod()
{
    const auto window = foregroundWindow();
    const auto status = sendMessage(defaultImeWindow(window), WmImeControl, ImcGetOpenStatus, 0);
    if (status != 0 && status != 1) {
        return;
    }
    for (auto child = relatedWindow(window, WindowRelation::Child); isWindow(child);
         child = relatedWindow(child, WindowRelation::Next)) {
        for (const quintptr command : {2, 1, 3, 4, 6}) {
            sendMessage(defaultImeWindow(child), WmImeControl, command, status == 1 ? 0 : 1);
        }
    }
}
