#pragma once

#include <QFuture>

#include "PrivateKey.h"

// The key pairs with which masters encrypt logon passwords: every connection gets one of its own,
// never used again, so that a password ciphertext captured on one connection is worthless on any
// other. A 4096-bit key takes about a second to make, so a few are made ahead of time on one
// background thread of their own; a connection that finds none ready waits for the next one. An
// unauthenticated flood thereby costs at most that one thread, and never the event loop.
namespace LogonKeyPair
{
static constexpr int PoolSize = 4;

// The next unused key pair, now or once it has been made. Cancelling the future gives up the
// claim, so that the pair goes to the next connection instead.
QFuture<crypto::PrivateKey> take();
}
