/*
 * Moves the calling thread between desktops through the standin desktop calls, and tells whether
 * the thread already sits on the input desktop. SelectDesktop opens a desktop and hands it to
 * SelectHDESK, which attaches the thread to it; the handle is then passed back through the
 * caller's slot. Failures are logged and returned as FALSE or 0, and message boxes become log
 * lines too.
 */
#include <cstring>

#include "../server/VNCLog.h"
#include "desktopSelector.h"
#include "standin/Standin.h"

namespace
{

constexpr char SelectHDESKSignature[] = "BOOL desktopSelector::SelectHDESK(HDESK)";
constexpr char SelectDesktopSignature[] = "BOOL desktopSelector::SelectDesktop(char*, HDESK__**)";
constexpr char MessageBoxSignature[] = "DWORD MessageBoxSecure(HWND, LPCTSTR, LPCTSTR, UINT)";

}

namespace desktopSelector
{

BOOL SelectHDESK(HDESK desktop)
{
    // Read only for the log line.
    const HDESK old = standin::desktops::threadDesktop();
    const auto name = standin::desktops::desktopName(desktop);
    // A desktop whose name cannot be read is refused before the thread is moved.
    if (!name) {
        vnclog(5, SelectHDESKSignature, "!GetUserObjectInformation \n");
        return FALSE;
    }
    vnclog(5, SelectHDESKSignature, "SelectHDESK to %s (%x) from %x\n", name->toLocal8Bit().constData(),
           unsigned(desktop), unsigned(old));
    if (!standin::desktops::setThreadDesktop(desktop)) {
        vnclog(5, SelectHDESKSignature, "SelectHDESK:!SetThreadDesktop \n");
        return FALSE;
    }
    return TRUE;
}

BOOL SelectDesktop(const char* name, HDESK* current)
{
    vnclog(5, SelectDesktopSignature, "SelectDesktop \n");
    std::optional<HDESK> desktop;
    if (name != nullptr) {
        vnclog(5, SelectDesktopSignature, "OpenInputdesktop2 named\n");
        desktop = standin::desktops::openDesktop(QString::fromLocal8Bit(name));
    } else {
        vnclog(5, SelectDesktopSignature, "OpenInputdesktop2 NULL\n");
        desktop = standin::desktops::openInputDesktop();
    }
    if (!desktop) {
        vnclog(5, SelectDesktopSignature, "OpenInputdesktop2 \n");
        return FALSE;
    }
    vnclog(5, SelectDesktopSignature, "OpenInputdesktop2 OK\n");
    if (!SelectHDESK(*desktop)) {
        // On failure only the newly opened handle is closed; the caller's handle stays as it was.
        if (!standin::desktops::closeDesktop(*desktop)) {
            vnclog(5, SelectDesktopSignature, "SelectDesktop failed to close desktop\n");
        }
        return FALSE;
    }
    // When current is null, the new handle is not handed back.
    if (current != nullptr) {
        // A zero handle means the caller held none, so nothing is closed.
        if (*current != 0) {
            standin::desktops::closeDesktop(*current);
        }
        *current = *desktop;
    }
    return TRUE;
}

}

int InputDesktopSelected()
{
    const HDESK own = standin::desktops::threadDesktop();
    const auto input = standin::desktops::openInputDesktop();
    if (!input) {
        const auto error = quint32(standin::lastError());
        // A busy or logoff error while opening counts as selected, so the caller does not try to
        // switch during a desktop change.
        return error == standin::desktops::ErrorBusy || error == standin::desktops::ErrorDllInitFailedLogoff ? 1 : 0;
    }
    const auto ownName = standin::desktops::desktopName(own);
    const auto inputName = standin::desktops::desktopName(*input);
    // Closed before the names are compared; the thread's own handle is not closed, since the
    // thread still uses it.
    standin::desktops::closeDesktop(*input);
    if (!ownName || !inputName) {
        return 0;
    }
    // The desktops are compared by name, as UTF-8 bytes.
    return ownName->toUtf8() == inputName->toUtf8() ? 1 : 0;
}

DWORD MessageBoxSecure(void*, const char* text, const char*, unsigned int)
{
    vnclog(8, MessageBoxSignature, "%s\n", text);
    // Always 0, since no box is shown and so no button can have been chosen.
    return 0;
}
