#pragma once

#include <QString>
#include <QStringList>

// For tests that use fixed ports or the machine's networks (the pairing port, broadcasts): the test
// program runs again inside a network namespace of its own (and a user namespace where it is not
// root), with only its loopback interface up, so neither the machine's networks nor other tests are
// touched. Call enter() first thing in main(); where the kernel refuses namespaces, it returns in the
// original namespace and refusal() says why.
namespace NetworkNamespace
{

void enter(int argc, char** argv);
// Empty inside a namespace of the test's own.
QString refusal();

// The "ip" program (iproute2) and one run of it, or of the given program with these arguments
// (nsenter into another namespace); false, with a warning, when it failed.
QString ipProgram();
bool ip(const QStringList& arguments, const QString& program = {});

}

// For a QtTest slot: skips the test (with the reason) outside a namespace of its own.
#define CORLAN_REQUIRE_NETWORK_NAMESPACE()                                                                             \
    do {                                                                                                               \
        if (!NetworkNamespace::refusal().isEmpty()) {                                                                  \
            QSKIP(qPrintable(QStringLiteral("needs its own network namespace: %1").arg(NetworkNamespace::refusal()))); \
        }                                                                                                              \
    } while (false)
