// Prints what the stand-in says about the session of this process: its session, the console
// session and the console's user, one per line.
#include <cstdio>

#include "standin/Sessions.h"

int main()
{
    using namespace standin::sessions;
    const auto console = find(activeConsoleSession());
    std::printf("%u\n%u\n%s\n", currentSession(), activeConsoleSession(),
                console ? console->userName.toLocal8Bit().constData() : "");
    return 0;
}
