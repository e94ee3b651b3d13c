#include "vncKeymap.h"

#include <QString>

#include <iterator>
#include <vector>

#include "standin/Events.h"
#include "standin/Input.h"
#include "standin/Keyboard.h"
#include "standin/KeysymTable.h"
#include "vncKeysymCharacters.h"

using namespace standin::keyboard;

namespace
{

constexpr uint32_t FirstDeadKey = 0xFE50;
constexpr uint32_t LastDeadKey = 0xFE60;
constexpr uint32_t CapsLockKeysym = 0xFFE5;
constexpr uint32_t UnicodeKeysymBit = 0x01000000;

constexpr uint8_t ExtendedFlag = 1;

// The service waits for this event and then generates the secure attention sequence.
constexpr char SasEventName[] = "Global\\CorlanServiceSasEvent";

constexpr uint8_t ShiftModifier = 1;
constexpr uint8_t ControlModifier = 2;
constexpr uint8_t AltModifier = 4;

// What a dead key makes of the letters of its row; a letter the row lacks is looked up in the
// next row of the chain (next: the index of that row, -1 at the end).
struct Composition
{
    uint32_t deadKey;
    const char* letters;
    uint8_t results[16];
    int next;
};

// The tilde row also composes the capital letters of its small ones.
constexpr Composition Compositions[] = {
    /* 0 */ {0xFE50, "AEIOUaeiou", {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9}, 1},
    /* 1 */ {0xFE51, "AEIOUYaeiouy", {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD}, 2},
    /* 2 */ {0xFE52, "AEIOUaeiou", {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB}, 3},
    // Between circumflex and diaeresis the chain gives n its tilde.
    /* 3 */ {0, "n", {0xF1}, 5},
    /* 4 */ {0xFE53, "ANOano", {0xC3, 0xD1, 0xD5, 0xE3, 0xF1, 0xF5}, 5},
    /* 5 */ {0xFE57, "AEIOUaeiouy", {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF}, 6},
    /* 6 */ {0xFE5B, "Cc", {0xC7, 0xE7}, -1},
};

uint8_t scanCodeOf(uint8_t virtualKey)
{
    return uint8_t(mapVirtualKey(virtualKey, VkToVsc) & 0xFF);
}

void press(uint8_t virtualKey, uint32_t flags = 0)
{
    InjectKeyEvent(virtualKey, scanCodeOf(virtualKey), flags, 0);
}

void release(uint8_t virtualKey, uint32_t flags = 0)
{
    InjectKeyEvent(virtualKey, scanCodeOf(virtualKey), flags | KeyUp, 0);
}

bool isDown(int virtualKey)
{
    return asyncKeyState(virtualKey) & 0x8000;
}

bool isCharacter(uint32_t keysym)
{
    return (keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF);
}

// The modifier keys pressed or released for one character, put back when it goes out of scope,
// the last change first; so they are also put back when the handler is left early.
class ModifierRestorer
{
public:
    ModifierRestorer() = default;
    ModifierRestorer(const ModifierRestorer&) = delete;
    ModifierRestorer& operator=(const ModifierRestorer&) = delete;

    ~ModifierRestorer()
    {
        for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
            if (change->pressed) {
                release(change->virtualKey, change->flags);
            }
            if (change->released) {
                press(change->virtualKey, change->flags);
            }
        }
    }

    void Press(uint8_t virtualKey)
    {
        press(virtualKey);
        changes.push_back({virtualKey, 0, true, false});
    }

    void Release(uint8_t virtualKey)
    {
        release(virtualKey);
        changes.push_back({virtualKey, 0, false, true});
    }

    // Lifts both Shift keys where they are down.
    void ReleaseShiftKeys()
    {
        for (const uint8_t key : {uint8_t(VkLShift), uint8_t(VkRShift)}) {
            if (isDown(key)) {
                Release(key);
            }
        }
    }

private:
    struct Change
    {
        uint8_t virtualKey;
        uint32_t flags;
        bool pressed;
        bool released;
    };

    std::vector<Change> changes;
};

}

std::atomic<uint32_t> KeysymInjector::pendingDeadKey{0};

KeysymInjector::KeysymInjector()
{
    int count = 0;
    const auto* keys = keysymKeys(&count);
    for (int i = 0; i < count; ++i) {
        vkMap[keys[i].keysym] = keys[i].virtualKey;
        flagMap[keys[i].keysym] = keys[i].extended ? ExtendedFlag : 0;
    }
}

KeysymInjector& KeysymInjector::Instance()
{
    static KeysymInjector injector;
    return injector;
}

namespace
{
// Built when the plug-in loads, so no viewer's first key waits for it.
[[maybe_unused]] const KeysymInjector& loadedInjector = KeysymInjector::Instance();
}

uint32_t KeysymInjector::PendingDeadKey()
{
    return pendingDeadKey.load(std::memory_order_relaxed);
}

uint32_t KeysymInjector::KeysymToUnicode(uint32_t keysym)
{
    return LegacyKeysymCharacter(keysym);
}

uint32_t KeysymInjector::Compose(uint32_t deadKey, uint32_t character)
{
    if (deadKey == 0) {
        return character;
    }
    int row = -1;
    for (int i = 0; i < int(std::size(Compositions)); ++i) {
        if (Compositions[i].deadKey == deadKey) {
            row = i;
            break;
        }
    }
    for (; row >= 0; row = Compositions[row].next) {
        const auto& composition = Compositions[row];
        for (int i = 0; composition.letters[i]; ++i) {
            if (uint32_t(uint8_t(composition.letters[i])) == character) {
                return composition.results[i];
            }
        }
    }
    return character;
}

void KeysymInjector::KeyEvent(uint32_t keysym, bool down)
{
    if (keysym >= FirstDeadKey && keysym <= LastDeadKey) {
        pendingDeadKey.store(keysym, std::memory_order_relaxed);
        return;
    }

    if (!isCharacter(keysym)) {
        const auto key = vkMap.find(keysym);
        if (key != vkMap.end()) {
            const uint8_t virtualKey = key->second;
            const uint32_t flags = (flagMap.at(keysym) & ExtendedFlag) ? uint32_t(ExtendedKey) : 0u;
            if (!down) {
                release(virtualKey, flags);
                return;
            }
            if (virtualKey == VkDelete && isDown(VkControl) && isDown(VkMenu)) {
                auto event = standin::events::Event::open(QString::fromLatin1(SasEventName));
                if (!event.isNull()) {
                    event.set();
                    event.close();
                }
                return;
            }
            if (virtualKey == VkKana) {
                ToggleInputMethod();
                return;
            }
            press(virtualKey, flags);
            return;
        }
        if (keysym == CapsLockKeysym) {
            return;
        }
        uint32_t character = 0;
        if (keysym & UnicodeKeysymBit) {
            character = keysym & 0xFFFF;
        } else if (keysym >= 0x20 && keysym <= 0xFF) {
            character = keysym;
        } else {
            character = KeysymToUnicode(keysym);
        }
        if (character == 0) {
            return;
        }
        standin::input::Input input;
        input.type = standin::input::InputType::Keyboard;
        input.keyboard.scanCode = uint16_t(character);
        input.keyboard.flags = standin::input::KeyUnicode | (down ? 0u : uint32_t(KeyUp));
        standin::input::sendInput(1, &input, int(sizeof(input)));
        return;
    }

    uint32_t character = keysym;
    if (down && PendingDeadKey() != 0) {
        character = Compose(PendingDeadKey(), character);
        pendingDeadKey.store(0, std::memory_order_relaxed);
    }

    const auto scan = vkKeyScanA(char(character & 0xFF));
    if (scan == -1) {
        if (down) {
            TypeWithAltNumpad(character);
        }
        return;
    }
    const auto virtualKey = uint8_t(scan & 0xFF);
    const auto modifiers = uint8_t((scan >> 8) & 0xFF);
    if (!down) {
        release(virtualKey);
        return;
    }

    const bool capsLock = keyState(VkCapital) & 1;
    const bool shiftNeeded = bool(modifiers & ShiftModifier) != capsLock;
    ModifierRestorer restorer;
    if ((modifiers & ControlModifier) && !isDown(VkControl)) {
        restorer.Press(VkControl);
    }
    if ((modifiers & AltModifier) && !isDown(VkMenu)) {
        restorer.Press(VkMenu);
    }
    if (shiftNeeded) {
        if (!isDown(VkShift)) {
            restorer.Press(VkShift);
        }
    } else if (virtualKey != VkSpace) {
        restorer.ReleaseShiftKeys();
    }
    press(virtualKey);
}

void KeysymInjector::TypeWithAltNumpad(uint32_t code)
{
    if (code >= 256) {
        return;
    }
    ModifierRestorer restorer;
    restorer.ReleaseShiftKeys();
    press(VkMenu);
    const uint8_t digits[] = {0, uint8_t(code / 100), uint8_t(code / 10 % 10), uint8_t(code % 10)};
    for (const auto digit : digits) {
        press(uint8_t(VkNumpad0 + digit));
        release(uint8_t(VkNumpad0 + digit));
    }
    release(VkMenu);
}

void KeysymInjector::ToggleInputMethod()
{
    constexpr quintptr ImeControls[] = {2, 1, 3, 4, 6};
    const auto foreground = foregroundWindow();
    const auto status = sendMessage(defaultImeWindow(foreground), WmImeControl, ImcGetOpenStatus, 0);
    if (status != 0 && status != 1) {
        return;
    }
    const qintptr open = status == 1 ? 0 : 1;
    for (auto child = relatedWindow(foreground, WindowRelation::Child); isWindow(child);
         child = relatedWindow(child, WindowRelation::Next)) {
        for (const auto control : ImeControls) {
            sendMessage(defaultImeWindow(child), WmImeControl, control, open);
        }
    }
}

void InjectKeysym(uint32_t keysym, bool down)
{
    KeysymInjector::Instance().KeyEvent(keysym, down);
}

void InjectKeyEvent(uint8_t virtualKey, uint8_t scanCode, uint32_t flags, uintptr_t extraInfo)
{
    keybdEvent(virtualKey, scanCode, flags, extraInfo);
}

void ReleaseModifierKeys()
{
    for (const uint8_t key : {uint8_t(VkLShift), uint8_t(VkLControl), uint8_t(VkLMenu), uint8_t(VkRShift),
                              uint8_t(VkRControl), uint8_t(VkRMenu)}) {
        if (isDown(key)) {
            release(key);
        }
    }
}
