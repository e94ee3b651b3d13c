#pragma once

#include "LbxPairing.h"

// An invitation as a teacher's master sends it, for the code the teacher's screen shows.
inline LbxPairing::Invite teacherInvite(const QString& name, const QByteArray& pem, const QString& code)
{
    LbxPairing::Invite invite;
    invite.name = name;
    invite.teacher = QStringLiteral("Ms <b>Smith</b>");
    invite.thost = QStringLiteral("teacher-pc");
    invite.pem = pem;
    invite.salt = LbxPairing::newSalt();
    invite.proof = LbxPairing::proof(code, invite.salt, pem);
    return invite;
}
