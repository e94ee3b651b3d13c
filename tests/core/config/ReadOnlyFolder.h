#pragma once

#include <QFile>
#include <QString>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Makes a folder read-only for the calling thread while the guard lives, also when the tests run as
// root: root's right to write anywhere (CAP_DAC_OVERRIDE) leaves the effective set meanwhile.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString& path) :
        m_path(path)
    {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::ExeOther);
        m_overrideDropped = geteuid() == 0 && setWriteOverride(false);
    }

    ~ReadOnlyFolder()
    {
        if (m_overrideDropped) {
            setWriteOverride(true);
        }
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }

    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False when the folder still takes new files (a file system or sandbox that ignores modes).
    bool isReadOnly() const
    {
        QFile probe(m_path + QStringLiteral("/probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            return false;
        }
        return true;
    }

private:
    static bool setWriteOverride(bool enabled)
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (syscall(SYS_capget, &header, data) != 0) {
            return false;
        }
        constexpr auto mask = 1u << CAP_DAC_OVERRIDE;
        data[0].effective = enabled ? (data[0].effective | mask) : (data[0].effective & ~mask);
        return syscall(SYS_capset, &header, data) == 0;
    }

    const QString m_path;
    bool m_overrideDropped{false};
};
