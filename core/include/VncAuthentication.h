#pragma once

#include <QtGlobal>

#include "CorlanCoreExport.h"

namespace crypto
{

// VNC authentication (RFB security type 2) by LibVNCServer's routines: a 16-byte random challenge,
// and its response, the challenge encrypted by DES with a key made of the password's first 8 bytes,
// zero-padded. Safe to call from several threads at once, also as the process's first use of them.
class CORLAN_CORE_EXPORT VncAuthentication
{
public:
    static constexpr int ChallengeSize = 16;
    static constexpr int KeySize = 8;

    // Fills ChallengeSize bytes at challenge from the library's random routine.
    static void makeChallenge(unsigned char* challenge);

    // Encrypts the ChallengeSize bytes at challenge in place. The key ends at the eighth byte or at
    // the first zero byte of the password, whichever comes first. False when the cipher did not run:
    // the bytes are then not a response and must not be taken for one.
    static bool encryptChallenge(unsigned char* challenge, const char* password, qsizetype passwordSize);

    // Sets up the library's cipher for the whole process; encryptChallenge does it by itself. Code
    // that lets the library authenticate on threads of its own (its RFB client) calls it before.
    static void prepare();
};

}
