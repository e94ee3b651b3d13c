#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <utility>

#include <QFile>
#include <QRecursiveMutex>
#include <QMutexLocker>
#include <QWeakPointer>

#include "State.h"
#include "standin/Events.h"
#include "standin/Mappings.h"

namespace standin::mappings
{

namespace
{

// One view of a named mapping for the whole process. A process that both makes a mapping and
// opens it by name (an engine library and the code reading its frame) would otherwise map the
// same memory twice, and each view's pages count again in its resident size.
class View
{
public:
    View(uchar* data, size_t size) : data(data), size(size) {}
    ~View() { munmap(data, size); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    uchar* const data;
    const size_t size;
};

struct Views
{
    // Recursive: the last reference to a view may go while the table is locked (a stale entry
    // looked at in viewOf), and its deleter cleans the table.
    QRecursiveMutex mutex;
    // By device and inode of the shared-memory object: a name made anew is another object.
    std::map<std::pair<dev_t, ino_t>, QWeakPointer<View>> byObject;
};

Views& views()
{
    static Views instance;
    return instance;
}

// The process's view of the object behind fd (size bytes), mapped when it has none yet; null
// when it cannot be mapped.
QSharedPointer<View> viewOf(int fd, size_t size)
{
    struct stat status{};
    if (fstat(fd, &status) != 0) {
        return {};
    }
    auto& all = views();
    QMutexLocker locker(&all.mutex);
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    if (auto found = all.byObject.find(key); found != all.byObject.end()) {
        if (auto view = found->second.toStrongRef(); view && view->size == size) {
            return view;
        }
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        return {};
    }
    QSharedPointer<View> view(new View(static_cast<uchar*>(data), size), [](View* gone) {
        // Out of the table before the memory goes, unless a newer view took the place.
        auto& all = views();
        QMutexLocker locker(&all.mutex);
        for (auto it = all.byObject.begin(); it != all.byObject.end();) {
            it = it->second.isNull() ? all.byObject.erase(it) : std::next(it);
        }
        delete gone;
    });
    all.byObject[key] = view;
    return view;
}

}

class MappingState
{
public:
    MappingState(uchar* data, size_t size, QByteArray unlinkName, int holdFd = -1) :
        data(data), size(size), unlinkName(std::move(unlinkName)), holdFd(holdFd)
    {
    }
    MappingState(QSharedPointer<View> view, QByteArray unlinkName, int holdFd) :
        data(view->data), size(view->size), unlinkName(std::move(unlinkName)), holdFd(holdFd), shared(std::move(view))
    {
    }
    ~MappingState()
    {
        if (data != nullptr && !shared) {
            munmap(data, size);
        }
        shared.reset();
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
    // A named mapping's view, shared by every handle of this process on the same object.
    QSharedPointer<View> shared;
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
    auto view = size > 0 ? viewOf(fd, size) : QSharedPointer<View>();
    if (!view) {
        ::close(fd);
        if (created) {
            shm_unlink(shmName.constData());
        }
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    return Mapping(QSharedPointer<MappingState>::create(std::move(view), created ? shmName : QByteArray(), fd));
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
    auto view = viewOf(fd, size_t(status.st_size));
    if (!view) {
        ::close(fd);
        return detail::fail(ErrorNotEnoughMemory, Mapping());
    }
    return Mapping(QSharedPointer<MappingState>::create(std::move(view), QByteArray(), fd));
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
