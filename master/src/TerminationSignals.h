#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the GUI thread, so that a master ended by its
// session, a script or Ctrl+C shuts down as if its window were closed; with withUserSignal also
// SIGUSR1, which a scripted run uses to press a button from outside. One instance at a time;
// the default handling returns when it is destroyed.
class TerminationSignals : public QObject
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
