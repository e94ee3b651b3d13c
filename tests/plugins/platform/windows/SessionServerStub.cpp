#include "standin/Events.h"

// Waits for the session stop event as the server's VNC server does; exit code 0 when it came.
int main()
{
    const auto stopEvent = standin::events::Event::create(QStringLiteral("Global\\SessionEventCorlan"));
    if (stopEvent.isNull()) {
        return 2;
    }
    return stopEvent.wait(60000) == standin::events::WaitResult::Signaled ? 0 : 1;
}
