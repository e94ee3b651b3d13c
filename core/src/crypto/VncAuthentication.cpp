#include <algorithm>
#include <cstring>
#include <mutex>

#include "VncAuthentication.h"

// LibVNCServer's routines for VNC authentication (its header declares them without C linkage).
extern "C" {
void rfbRandomBytes(unsigned char* bytes);
void rfbEncryptBytes(unsigned char* bytes, char* passwd);
}

namespace crypto
{

namespace
{

void encrypt(unsigned char* challenge, const char* password, qsizetype passwordSize)
{
    // The routine reads the key as a terminated text.
    char key[VncAuthentication::KeySize + 1] = {};
    if (password != nullptr && passwordSize > 0) {
        memcpy(key, password, size_t(std::min<qsizetype>(passwordSize, VncAuthentication::KeySize)));
    }
    rfbEncryptBytes(challenge, key);
    // Volatile, so that wiping a buffer about to go out of scope is not dropped.
    volatile char* wipe = key;
    for (size_t i = 0; i < sizeof(key); ++i) {
        wipe[i] = 0;
    }
}

}

void VncAuthentication::prepare()
{
    // The library's cipher back end sets up its global state on first use, and that set-up is not
    // safe on two threads at once: the loser's encryption silently does nothing, so two viewers
    // answering the first challenges of a fresh server at the same moment saw one of them refused
    // (and one echoing the challenge would have been let in). One encryption on one thread, before
    // any other, does the set-up; afterwards the routine keeps no state between calls.
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        unsigned char block[ChallengeSize] = {};
        encrypt(block, "prepare", 7);
    });
}

void VncAuthentication::makeChallenge(unsigned char* challenge)
{
    // The routine seeds its generator on its first call, unguarded: two first challenges at once
    // could both seed it from the same value and come out alike, and an answer seen on one
    // connection would then do for the other.
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        unsigned char discarded[ChallengeSize];
        rfbRandomBytes(discarded);
    });
    rfbRandomBytes(challenge);
}

bool VncAuthentication::encryptChallenge(unsigned char* challenge, const char* password, qsizetype passwordSize)
{
    if (challenge == nullptr) {
        return false;
    }
    prepare();
    unsigned char plain[ChallengeSize];
    memcpy(plain, challenge, sizeof(plain));
    encrypt(challenge, password, passwordSize);
    // A routine that failed leaves the bytes as they were; DES maps both 8-byte halves onto
    // themselves with a chance of 2^-128, so unchanged bytes mean the cipher did not run.
    return memcmp(plain, challenge, sizeof(plain)) != 0;
}

}
