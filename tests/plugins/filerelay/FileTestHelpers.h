#pragma once

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QMap>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Files of the file transfer tests: contents, hashes and whole folders.
namespace FileTestHelpers
{

inline QByteArray sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

inline QByteArray sha256Of(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Deterministic content of the given size that differs from chunk to chunk.
inline QByteArray content(qint64 size, char seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 31 + i / 4099 + seed) & 0xff);
    }
    return data;
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the folder with the hash of its content ("link" for a symbolic link).
inline QMap<QString, QByteArray> tree(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto path = it.next();
        files.insert(path, QFileInfo(path).isSymLink() ? QByteArray("link") : sha256(path));
    }
    return files;
}

// The permissions of owner, group and others (without those of the user asking).
inline QFileDevice::Permissions permissions(const QString& path)
{
    return QFileInfo(path).permissions() & QFileDevice::Permissions(0x7077);
}

// What receiving files left in the folder under our temporary names.
inline QStringList temporaries(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".corlan-incoming-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// A small file system of its own for "disk full" cases: a tmpfs that only this process and the
// programs it starts see, in a mount namespace of their own. It needs root, and a process that
// has one thread still: construct it from a static initializer, before main starts Qt.
class SmallDisk
{
public:
    explicit SmallDisk(qint64 bytes)
    {
        if (::geteuid() != 0) {
            return;
        }
        char folder[] = "/tmp/corlan-small-disk-XXXXXX";
        if (!::mkdtemp(folder)) {
            return;
        }
        m_path = QString::fromLocal8Bit(folder);
        const auto options = "size=" + std::to_string(bytes) + ",mode=0777";
        m_mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

    ~SmallDisk()
    {
        if (m_mounted) {
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
        }
        if (!m_path.isEmpty()) {
            ::rmdir(QFile::encodeName(m_path).constData());
        }
    }

    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool isMounted() const
    {
        return m_mounted;
    }
    const QString& path() const
    {
        return m_path;
    }

private:
    QString m_path;
    bool m_mounted{false};
};

}
