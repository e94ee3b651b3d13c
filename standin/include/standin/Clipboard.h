#pragma once

#include <QByteArray>

#include <optional>

#include "Messages.h"
#include "Standin.h"

// The clipboard and the clipboard-viewer chain. A window is the id of the thread whose message
// queue stands for it. With an X display the clipboard is the display's CLIPBOARD selection:
// closing the clipboard after it was emptied or given new text makes a thread of this process,
// on a connection of its own, the selection's owner; it serves the text (TARGETS, UTF8_STRING,
// STRING, TEXT; the 8-bit text read as Windows-1252, line ends as X has them) until another client
// takes the selection. Viewers hear of every new owner, this process or another client.
// Without a display the clipboard lives in this process.
namespace standin::clipboard
{

using Window = messages::ThreadId;

constexpr quint32 CfText = 1;
constexpr quint32 WmDrawClipboard = 0x0308;
constexpr quint32 WmChangeCbChain = 0x030D;
constexpr Error ErrorClipboardNotOpen = Error(1418);

// False (ErrorAccessDenied) while another thread has it open.
STANDIN_EXPORT bool openClipboard(Window window);
// Empties the clipboard; false (ErrorClipboardNotOpen) unless the calling thread opened it.
STANDIN_EXPORT bool emptyClipboard();
// CF_TEXT only: 8-bit text up to its first zero byte. False when the calling thread has not
// opened the clipboard (ErrorClipboardNotOpen) or for another format (ErrorInvalidParameter).
STANDIN_EXPORT bool setClipboardData(quint32 format, const QByteArray& data);
// Closes the clipboard and publishes what changed; false (ErrorClipboardNotOpen) when the calling
// thread did not open it.
STANDIN_EXPORT bool closeClipboard();

// The viewer becomes the first window of the chain and is told of the clipboard at once
// (WM_DRAWCLIPBOARD); the result is the window that was first before (0 for none). Each viewer
// passes the messages on to the window that followed it.
STANDIN_EXPORT Window setClipboardViewer(Window viewer);
// Takes a window out of the chain: when it is the first, next becomes the first; otherwise the
// first is told (WM_CHANGECBCHAIN, wParam the window, lParam next).
STANDIN_EXPORT bool changeClipboardChain(Window remove, Window next);
// Messages between windows (no answer is awaited).
STANDIN_EXPORT bool sendNotifyMessage(Window window, quint32 message, quintptr wParam, qintptr lParam);

}

namespace standin::testing
{
// The text this process holds on the clipboard (Windows-1252, as set): with an X display while it
// owns the selection; nothing when it holds none.
STANDIN_EXPORT std::optional<QByteArray> clipboardText();
// The first window of the clipboard-viewer chain (0 for none).
STANDIN_EXPORT clipboard::Window clipboardViewer();
}
