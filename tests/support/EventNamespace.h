#pragma once

#include <QByteArray>
#include <QUuid>

namespace TestEnvironment
{
// A fresh event namespace for programs that must not share named events and mappings with the
// test's others: the test's own namespace with a unique suffix, so that the run's wrapper
// (isolated-test.sh) removes what they leave in /dev/shm with the test's own.
inline QByteArray derivedEventNamespace()
{
    auto space = qgetenv("CORLAN_STANDIN_EVENT_NAMESPACE");
    if (space.isEmpty()) {
        space = "corlan-test";
    }
    return space + '-' + QUuid::createUuid().toByteArray(QUuid::Id128);
}
}
