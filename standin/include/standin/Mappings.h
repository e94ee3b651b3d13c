#pragma once

#include <QSharedPointer>
#include <QString>

#include "Standin.h"

// File mappings: named shared memory between processes (POSIX shared memory, named like the named
// events, so CORLAN_STANDIN_EVENT_NAMESPACE keeps a test run's names apart) and views of files.
namespace standin::mappings
{

class MappingState;

class STANDIN_EXPORT Mapping
{
public:
    Mapping() = default;

    // Creates a named mapping of size bytes (zero-filled), or opens it when it exists already
    // (its own size then applies). A null mapping on failure.
    static Mapping create(const QString& name, size_t size);
    // Opens an existing named mapping; a null mapping (ErrorFileNotFound) when nobody made it.
    static Mapping open(const QString& name);
    // Maps a whole file; a null mapping when it cannot be opened or is empty.
    static Mapping mapFile(const QString& path, bool writable);

    bool isNull() const { return m_state.isNull(); }
    uchar* data() const;
    size_t size() const;
    // Unmaps this handle's view; a named mapping goes when its last creator closes.
    void close();

private:
    explicit Mapping(QSharedPointer<MappingState> state) : m_state(std::move(state)) {}
    QSharedPointer<MappingState> m_state;
};

}
