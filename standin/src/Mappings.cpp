#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "State.h"
#include "standin/Events.h"
#include "standin/Mappings.h"

namespace standin::mappings
{

class MappingState
{
public:
    MappingState(uchar* data, size_t size, QByteArray unlinkName, int holdFd = -1) :
        data(data), size(size), unlinkName(std::move(unlinkName)), holdFd(holdFd)
    {
    }
    ~MappingState()
    {
        if (data != nullptr) {
            munmap(data, size);
        }
        if (!unlinkName.isEmpty()) {
            shm_unlink(unlinkName.constData());
        }
        if (holdFd >= 0) {
            ::close(holdFd);
        }
    }

    uchar* data;
    size_t size;
    // Set for the handle that created a named mapping: the name goes with it.
    QByteArray unlinkName;
    // A named mapping's descriptor, kept with a shared lock while the handle lives.
    int holdFd;
};

namespace
{

// Every handle of a named mapping holds a shared lock on it. A mapping that nobody holds was left
// by a process that ended without closing it (a crash, a kill): Windows would have dropped it with
// that process's handles, so it is removed instead of being handed out with its old size and data.
bool removedWhenStale(int fd, const QByteArray& shmName)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    shm_unlink(shmName.constData());
    return true;
}

}

uchar* Mapping::data() const
{
    return m_state ? m_state->data : nullptr;
}

size_t Mapping::size() const
{
    return m_state ? m_state->size : 0;
}

void Mapping::close()
{
    m_state.reset();
}

Mapping Mapping::create(const QString& name, size_t size)
{
    if (name.isEmpty() || size == 0) {
        return detail::fail(ErrorInvalidParameter, Mapping());
    }
    const auto shmName = events::Event::semaphoreName(name);
    int fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = shm_open(shmName.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        created = fd >= 0;
        if (!created) {
            fd = shm_open(shmName.constData(), O_RDWR, 0600);
            if (fd >= 0 && removedWhenStale(fd, shmName)) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        return detail::fail(errno == EACCES ? ErrorAccessDenied : ErrorInvalidParameter, Mapping());
    }
    flock(fd, LOCK_SH);
    struct stat status{};
    if (created && ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        shm_unlink(shmName.constData());
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    if (!created && fstat(fd, &status) == 0) {
        size = size_t(status.st_size);
    }
    void* view = size > 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (view == MAP_FAILED) {
        ::close(fd);
        if (created) {
            shm_unlink(shmName.constData());
        }
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    return Mapping(QSharedPointer<MappingState>::create(static_cast<uchar*>(view), size,
                                                        created ? shmName : QByteArray(), fd));
}

Mapping Mapping::open(const QString& name)
{
    if (name.isEmpty()) {
        return detail::fail(ErrorFileNotFound, Mapping());
    }
    const auto shmName = events::Event::semaphoreName(name);
    const int fd = shm_open(shmName.constData(), O_RDWR, 0600);
    if (fd < 0) {
        return detail::fail(errno == EACCES ? ErrorAccessDenied : ErrorFileNotFound, Mapping());
    }
    struct stat status{};
    if (removedWhenStale(fd, shmName) || fstat(fd, &status) != 0 || status.st_size <= 0) {
        ::close(fd);
        return detail::fail(ErrorFileNotFound, Mapping());
    }
    flock(fd, LOCK_SH);
    void* view = mmap(nullptr, size_t(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    return Mapping(QSharedPointer<MappingState>::create(static_cast<uchar*>(view), size_t(status.st_size), QByteArray(), fd));
}

Mapping Mapping::mapFile(const QString& path, bool writable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        return detail::fail(ErrorFileNotFound, Mapping());
    }
    struct stat status{};
    if (fstat(fd, &status) != 0 || status.st_size <= 0) {
        ::close(fd);
        return detail::fail(ErrorInvalidParameter, Mapping());
    }
    void* view = mmap(nullptr, size_t(status.st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    return Mapping(QSharedPointer<MappingState>::create(static_cast<uchar*>(view), size_t(status.st_size), QByteArray()));
}

}
