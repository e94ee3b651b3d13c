#pragma once

#include <QString>

// For tests of what a program does when the disk is full: the test program gets a mount namespace
// of its own (only as root; the machine's mounts are never touched), in which it mounts small
// tmpfs file systems over folders of its test folder and fills them up to a given number of free
// bytes. Programs the test starts share the namespace and see the same small disks.
namespace SmallDisk
{

// Call first thing in main(), while the process has one thread only. Where it cannot work (not
// root, no namespaces), refusal() says why.
void enterMountNamespace();
// Empty inside a mount namespace of the test's own.
QString refusal();

// Mounts a tmpfs of the given size (whole pages) over the folder, made when missing. Empty on
// success, else what failed.
QString mount(const QString& folder, qint64 size);
// Detaches the file system from the folder again.
QString unmount(const QString& folder);

// Fills the file system of the folder with a hidden file of the given name in it until exactly
// freeBytes (a multiple of the page size) are left. Empty on success, else what failed.
QString fill(const QString& folder, const QString& fillerName, qint64 freeBytes);
// The bytes an unprivileged writer may still use on the file system of the folder; -1 on failure.
qint64 freeBytes(const QString& folder);

}

// For a QtTest slot: skips the test (with the reason) outside a mount namespace of its own.
#define CORLAN_REQUIRE_SMALL_DISK()                                                                              \
    do {                                                                                                         \
        if (!SmallDisk::refusal().isEmpty()) {                                                                   \
            QSKIP(qPrintable(QStringLiteral("needs a mount namespace of its own: %1").arg(SmallDisk::refusal()))); \
        }                                                                                                        \
    } while (false)
