#include "CorlanCore.h"
#include "DesktopInputController.h"
#include "KeysymTranslator.h"
#include "standin/InputDesktop.h"
#include "standin/Keyboard.h"

namespace
{

constexpr auto WaitInterval = std::chrono::milliseconds(100);

}

DesktopInputController::DesktopInputController(int keyPressInterval) :
    m_keyPressInterval(keyPressInterval),
    m_thread([this] { run(); })
{
}

DesktopInputController::~DesktopInputController()
{
    waitUntilDone();
}

void DesktopInputController::pressKey(quint32 keysym)
{
    queue(keysym, true);
}

void DesktopInputController::releaseKey(quint32 keysym)
{
    queue(keysym, false);
}

void DesktopInputController::pressAndReleaseKey(quint32 keysym)
{
    pressKey(keysym);
    releaseKey(keysym);
}

void DesktopInputController::waitUntilDone()
{
    m_stopRequested = true;
    m_queueChanged.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void DesktopInputController::queue(quint32 keysym, bool pressed)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.emplace_back(keysym, pressed);
    }
    m_queueChanged.notify_all();
}

void DesktopInputController::run()
{
    using namespace standin::keyboard;

    const auto opened = standin::desktops::openInputDesktop();
    if (!opened) {
        vCritical() << "failed to open input desktop:" << standin::lastError();
        m_failed = true;
        return;
    }
    const auto desktop = *opened;
    if (!standin::desktops::setThreadDesktop(desktop)) {
        vCritical() << "failed to set thread desktop:" << standin::lastError();
        m_failed = true;
        standin::desktops::closeDesktop(desktop);
        return;
    }

    // Modifiers left down by somebody else would change every key typed.
    for (const auto modifier : {VkLShift, VkLControl, VkLMenu, VkRShift, VkRControl, VkRMenu}) {
        if (asyncKeyState(modifier) & 0x8000) {
            keybdEvent(modifier, quint8(mapVirtualKey(modifier, VkToVsc)), KeyUp, 0);
        }
    }

    auto& translator = KeysymTranslator::instance();
    std::unique_lock<std::mutex> lock(m_queueMutex);
    while (true) {
        m_queueChanged.wait_for(lock, WaitInterval);
        while (!m_queue.empty()) {
            const auto [keysym, pressed] = m_queue.front();
            // The keys of a password leave no trace in the queue's memory.
            m_queue.front() = {0, false};
            m_queue.pop_front();
            if (!translator.keyEvent(keysym, pressed) && !m_failed) {
                // Which key stays unsaid: it may be a character of a password. Once is enough:
                // the keys after it fail alike.
                vCritical() << "failed to send a key:" << standin::lastError();
                m_failed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_keyPressInterval));
        }
        if (m_stopRequested) {
            break;
        }
    }
    lock.unlock();

    standin::desktops::closeDesktop(desktop);
}
