/*
 * Turns SIGTERM, SIGINT, SIGHUP and, if asked, SIGUSR1 into a received signal on the Qt event
 * loop: the handler writes the signal number as one byte into a socket pair, and a socket notifier
 * on the other end reads the bytes and emits them. The sockets are shared by the whole process, so
 * one instance at a time handles the signals.
 */
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CorlanCore.h"

namespace
{

// Written by the handler, read on the GUI thread: a handler may do nothing but write.
int signalSockets[2] = {-1, -1};

constexpr int HandledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void handleSignal(int signalNumber)
{
    // errno is saved and put back because the interrupted code may be reading it when the signal
    // arrives.
    const auto savedErrno = errno;
    const auto number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(signalSockets[0], &number, sizeof(number));
    errno = savedErrno;
}

}

TerminationSignals::TerminationSignals(QObject* parent, bool withUserSignal) :
    QObject(parent),
    m_withUserSignal(withUserSignal)
{
    // A second instance while the first lives only warns and installs no handlers.
    if (signalSockets[0] >= 0) {
        vWarning() << "termination signals are handled already";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0) {
        vWarning() << "could not create the socket pair for termination signals";
        signalSockets[0] = signalSockets[1] = -1;
        return;
    }
    // A flood of signals must never block the handler.
    ::fcntl(signalSockets[0], F_SETFL, ::fcntl(signalSockets[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(signalSockets[1], F_SETFL, ::fcntl(signalSockets[1], F_GETFL) | O_NONBLOCK);

    m_notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);

    struct sigaction action = {};
    action.sa_handler = handleSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const auto signalNumber : HandledSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    if (m_withUserSignal) {
        ::sigaction(SIGUSR1, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    if (m_notifier == nullptr) {
        return;
    }
    // The default actions are restored before the sockets close, so a late signal cannot write to
    // a closed descriptor.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const auto signalNumber : HandledSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    if (m_withUserSignal) {
        ::sigaction(SIGUSR1, &action, nullptr);
    }
    delete m_notifier;
    m_notifier = nullptr;
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
}

void TerminationSignals::readSignals()
{
    unsigned char numbers[16];
    ssize_t count;
    // Reads until the non-blocking socket is empty, up to 16 numbers per read, so a burst of
    // signals is emitted after one notification.
    while ((count = ::read(signalSockets[1], numbers, sizeof(numbers))) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            Q_EMIT received(numbers[i]);
        }
    }
}
