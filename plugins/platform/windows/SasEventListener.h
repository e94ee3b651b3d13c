#pragma once

#include <QThread>

#include "standin/Events.h"

// Generates Ctrl+Alt+Del for the processes in the sessions, which ask for it by setting the
// named event "Global\CorlanServiceSasEvent": the sequence must come from the service.
class SasEventListener : public QThread
{
    Q_OBJECT
public:
    static constexpr auto RequestEventName = "Global\\CorlanServiceSasEvent";
    static constexpr int WaitInterval = 1000;

    SasEventListener();
    ~SasEventListener() override;

    void stop();

protected:
    void run() override;

private:
    standin::events::Event m_requestEvent;
    // Unnamed: a named one could be set (or taken) by any other process.
    standin::events::Event m_stopEvent;
};
