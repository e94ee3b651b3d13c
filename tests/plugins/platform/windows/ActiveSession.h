#pragma once

#include "standin/Sessions.h"

// An active session of the user, as the tests of the Windows platform script them.
inline standin::sessions::Session activeSession(standin::SessionId id, const QString& userName)
{
    standin::sessions::Session session;
    session.id = id;
    session.state = standin::sessions::State::Active;
    session.userName = userName;
    return session;
}
