#pragma once

#include <QString>

#include "CorlanCoreExport.h"

// Text that a peer chose (a server's reason phrase, a header it sent) on its way to a terminal, a
// log or a state file: it must not steer the terminal nor make a file as large as the peer likes.
namespace PeerText
{

constexpr int DefaultMaximumLength = 200;

// Without control characters (C0, DEL, C1, terminal escape sequences with their parameters,
// invisible format characters and line separators; a tab or line break becomes a space) and cut
// to at most maximumLength characters, the last of them then an ellipsis.
CORLAN_CORE_EXPORT QString printable(const QString& text, int maximumLength = DefaultMaximumLength);

// The same for bytes, read as UTF-8 (malformed sequences become replacement characters).
CORLAN_CORE_EXPORT QString printable(const QByteArray& bytes, int maximumLength = DefaultMaximumLength);

}
