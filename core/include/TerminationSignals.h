#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the GUI thread, so that a program ended by
// its session, its parent, a script or Ctrl+C shuts down in order, undoing what it set up; with
// withUserSignal also SIGUSR1, which a scripted run uses to press a button from outside. One
// instance at a time; the default handling returns when it is destroyed.
class CORLAN_CORE_EXPORT TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr, bool withUserSignal = false);
    ~TerminationSignals() override;

    bool isActive() const
    {
        return m_notifier != nullptr;
    }

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readSignals();

    QSocketNotifier* m_notifier{nullptr};
    bool m_withUserSignal{false};
};
