#pragma once

// The scripts of the TCP tables and the detached starts, kept apart from the shared state;
// testing::reset() clears them.
namespace standin::detail
{

void resetTcpTableScripts();
void resetDetachedStartScripts();

}
