#pragma once

#include <functional>

// The one lock order of the VNC server's sessions: the update lock (the desktop's, shared by every
// session and the capture loop) before the server's session-list lock. A thread that holds the
// session-list lock may take the update lock again only when it holds it already.
//
// Every lock with a role reports its takes and releases here; the record is per thread. The check
// runs in debug builds, and in other builds when CORLAN_VNC_LOCK_ORDER_CHECK is set to 1 in the
// environment; a violation is fatal unless a test installed a handler of its own.
namespace LockOrder
{

enum class Role { None, Update, Clients };

void beforeLock(Role role, bool alreadyHeld);
void locked(Role role);
void unlocked(Role role);

// How often the calling thread holds locks of the role right now.
int heldByThisThread(Role role);

bool checking();
void setChecking(bool on);
// Called with a description instead of ending the process; an empty function restores the
// fatal default.
void setViolationHandler(std::function<void(const char*)> handler);

}
