#pragma once

#include <QFuture>

#include "PrivateKey.h"

// The key pair with which masters encrypt logon passwords. Made once per process, on first need
// and on a pool thread: a 4096-bit key takes seconds, and a fresh one per connection would let
// any unauthenticated client keep the server busy.
namespace LogonKeyPair
{
QFuture<crypto::PrivateKey> future();
}
