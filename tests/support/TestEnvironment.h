#pragma once

#include <QString>

namespace TestEnvironment
{
// How long a test waits for a condition that comes through a socket, another thread or another
// process: room for a loaded two-core machine beside a full parallel run, where QTRY's 5 s are
// not. (A failed QTRY wait goes on for twice its bound to tell whether the condition came late;
// the three times this stay inside the default test time limit.)
constexpr int ConditionTimeout = 30000;

// Points HOME, the XDG folders and TMPDIR at a fresh temporary folder, so a test never reads or
// writes the machine's or the developer's own configuration. Call first thing in main(), before
// the application object exists. Returns the folder.
QString isolate();

// The folder of the test sources (fixtures live below it).
QString sourceDir();

// Whether the process was started by this test (or by a program it started): the same test of
// another build tree may run beside it, with programs of the same names, which are not this test's
// to count or end. Tests run with an event namespace of their own, which their programs inherit;
// without one every process counts as the test's.
bool isOwnProcess(qint64 pid);

// Makes the offscreen platform offer the screens of this layout (its configuration file's JSON: a
// "screens" list of name, x, y, width, height, ...; the first is the primary one). Call after
// isolate() and before the application object exists.
void useOffscreenScreens(const QByteArray& layout);
}

// QTEST_MAIN variants that isolate the environment before the application object is built.
#define CORLAN_TEST_MAIN_IMPL(TestObject, AppType) \
    int main(int argc, char** argv) \
    { \
        TestEnvironment::isolate(); \
        AppType app(argc, argv); \
        TestObject tc; \
        QTEST_SET_MAIN_SOURCE_PATH \
        return QTest::qExec(&tc, argc, argv); \
    }
#define CORLAN_TEST_MAIN(TestObject) CORLAN_TEST_MAIN_IMPL(TestObject, QApplication)
#define CORLAN_TEST_GUILESS_MAIN(TestObject) CORLAN_TEST_MAIN_IMPL(TestObject, QCoreApplication)
