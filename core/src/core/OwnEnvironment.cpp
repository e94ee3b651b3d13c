/*
 * Changes this process's environment while remembering what the caller had, so that child
 * processes can be given the caller's environment and the process can put it back; a mutex guards
 * the shared map.
 */
#include <QMap>
#include <QMutex>

#include <optional>

#include "OwnEnvironment.h"

namespace
{

QMutex s_mutex;

// By name: the caller's value, nothing when the caller had none.
QMap<QByteArray, std::optional<QByteArray>>& callerValues()
{
    static QMap<QByteArray, std::optional<QByteArray>> values;
    return values;
}

}

namespace OwnEnvironment
{

void set(const char* name, const QByteArray& value)
{
    QMutexLocker locker(&s_mutex);
    auto& values = callerValues();
    // Only the first change of a name records it, so after two calls the caller's value, not the
    // first replacement, is what gets kept.
    if (!values.contains(name)) {
        values.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    }
    qputenv(name, value);
}

QProcessEnvironment callerEnvironment()
{
    QMutexLocker locker(&s_mutex);
    auto environment = QProcessEnvironment::systemEnvironment();
    const auto& values = callerValues();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const auto name = QString::fromLocal8Bit(it.key());
        if (it.value()) {
            environment.insert(name, QString::fromLocal8Bit(*it.value()));
        } else {
            // A name the caller never had is removed rather than set to an empty value.
            environment.remove(name);
        }
    }
    return environment;
}

void restore()
{
    QMutexLocker locker(&s_mutex);
    auto& values = callerValues();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (it.value()) {
            qputenv(it.key().constData(), *it.value());
        } else {
            qunsetenv(it.key().constData());
        }
    }
    values.clear();
}

}
