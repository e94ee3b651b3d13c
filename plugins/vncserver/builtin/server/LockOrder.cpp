/*
 * Counts, per thread, the update and session-list locks that thread holds, and in beforeLock
 * reports a first take of the update lock while the session-list lock is held. Checking is one
 * process-wide atomic switch; a report goes to the installed handler, and qFatal ends the process
 * when none is set.
 */
#include "LockOrder.h"

#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace LockOrder
{

namespace
{

thread_local int updateDepth = 0;
thread_local int clientsDepth = 0;

bool checkingByDefault()
{
#ifndef NDEBUG
    return true;
#else
    const char* value = getenv("CORLAN_VNC_LOCK_ORDER_CHECK");
    return value != nullptr && strcmp(value, "1") == 0;
#endif
}

std::atomic_bool checkingOn{checkingByDefault()};
std::mutex handlerLock;
std::function<void(const char*)> violationHandler;

// The handler is copied under its mutex and called after the guard is gone, so a handler may
// itself call setViolationHandler without deadlocking.
void report(const char* text)
{
    std::function<void(const char*)> handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        handler = violationHandler;
    }
    if (handler) {
        handler(text);
        return;
    }
    qFatal("%s", text);
}

}

void beforeLock(Role role, bool alreadyHeld)
{
    if (role == Role::Update && !alreadyHeld && clientsDepth > 0 && checkingOn) {
        report("lock order: the update lock taken while holding the session-list lock");
    }
}

void locked(Role role)
{
    if (role == Role::Update) {
        ++updateDepth;
    } else if (role == Role::Clients) {
        ++clientsDepth;
    }
}

void unlocked(Role role)
{
    if (role == Role::Update) {
        --updateDepth;
    } else if (role == Role::Clients) {
        --clientsDepth;
    }
}

int heldByThisThread(Role role)
{
    return role == Role::Update ? updateDepth : role == Role::Clients ? clientsDepth : 0;
}

bool checking()
{
    return checkingOn;
}

void setChecking(bool on)
{
    checkingOn = on;
}

void setViolationHandler(std::function<void(const char*)> handler)
{
    std::lock_guard<std::mutex> guard(handlerLock);
    violationHandler = std::move(handler);
}

}
