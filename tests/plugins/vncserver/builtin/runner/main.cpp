#include <QCoreApplication>
#include <QFile>
#include <QPluginLoader>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "CorlanCore.h"
#include "VncServerPluginInterface.h"

// corlan-vncserver-run <plug-in file> <port>: reads the password from standard input (every byte,
// as given), runs prepareServer, then runServer on a thread of its own until it returns or the
// process gets SIGTERM, which interrupts the thread as the server program does when it exits.
// Prints "runServer: true" or "runServer: false" and exits with 0 or 1 (2 on bad arguments).
int main(int argc, char** argv)
{
    // Only this thread takes the stop signals; every thread made later inherits the mask. SIGUSR1
    // is the server thread's word that it ended, so this thread sleeps until there is something
    // to do instead of looking every few milliseconds (its wake-ups count in the benches).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const pthread_t mainThread = pthread_self();

    QCoreApplication app(argc, argv);
    const auto arguments = app.arguments();
    bool portOk = false;
    const int port = arguments.value(2).toInt(&portOk);
    if (arguments.size() != 3 || !portOk) {
        fprintf(stderr, "usage: corlan-vncserver-run <plug-in file> <port>\n");
        return 2;
    }

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        return 2;
    }
    const crypto::SecureArray password(input.readAll());

    CorlanCore core(&app, CorlanCore::Component::Server, QStringLiteral("VncServerRun"));

    QPluginLoader loader(arguments.at(1));
    auto* plugin = qobject_cast<VncServerPluginInterface*>(loader.instance());
    if (plugin == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", qPrintable(arguments.at(1)), qPrintable(loader.errorString()));
        return 2;
    }

    plugin->prepareServer();

    std::atomic_bool result{false};
    QThread* thread = QThread::create([&]() {
        result = plugin->runServer(port, password);
        pthread_kill(mainThread, SIGUSR1);
    });
    thread->start();

    for (;;) {
        const int signal = sigwaitinfo(&stopSignals, nullptr);
        if (signal == SIGUSR1) {
            break;
        }
        if (signal > 0) {
            thread->requestInterruption();
        }
    }
    thread->wait();
    delete thread;

    printf("runServer: %s\n", result ? "true" : "false");
    fflush(stdout);
    return result ? 0 : 1;
}
