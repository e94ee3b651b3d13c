#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QUuid>

#include <optional>

#include "CorlanCore.h"
#include "InputLockJournal.h"
#include "SafeFile.h"
#include "WindowsFilesystemFunctions.h"

namespace
{

const auto RecordSuffix = QStringLiteral(".json");
const auto LockSuffix = QStringLiteral(".lock");

QByteArray toJson(const InputLockRecord& record)
{
    QJsonArray devices;
    for (const auto& device : record.devices) {
        devices.append(QJsonObject{{QStringLiteral("instanceId"), device.instanceId}, {QStringLiteral("name"), device.name}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                                     {QStringLiteral("devices"), devices},
                                     {QStringLiteral("savedPowerScheme"), record.savedPowerScheme},
                                     {QStringLiteral("hidServiceStopped"), record.hidServiceStopped}})
        .toJson();
}

std::optional<InputLockRecord> readRecord(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const auto object = QJsonDocument::fromJson(file.readAll()).object();
    InputLockRecord record;
    for (const auto& entry : object.value(QStringLiteral("devices")).toArray()) {
        const auto device = entry.toObject();
        const auto instanceId = device.value(QStringLiteral("instanceId")).toString();
        if (!instanceId.isEmpty()) {
            record.devices.append({instanceId, device.value(QStringLiteral("name")).toString()});
        }
    }
    // Only a scheme identity goes back to powercfg, whatever else a damaged file holds.
    const auto scheme = QUuid::fromString(object.value(QStringLiteral("savedPowerScheme")).toString());
    record.savedPowerScheme = scheme.isNull() ? QString() : scheme.toString(QUuid::WithoutBraces);
    record.hidServiceStopped = object.value(QStringLiteral("hidServiceStopped")).toBool();
    return record;
}

}

InputLockJournal::InputLockJournal() :
    m_name(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

InputLockJournal::~InputLockJournal() = default;

QString InputLockJournal::directory()
{
    return QDir(QDir::fromNativeSeparators(WindowsFilesystemFunctions().globalAppDataPath()))
        .filePath(QStringLiteral("InputLock"));
}

bool InputLockJournal::write(const InputLockRecord& record)
{
    m_record = record;
    const QDir folder(directory());
    if (!folder.mkpath(QStringLiteral("."))) {
        vCritical() << "cannot create" << folder.path();
        return false;
    }
    // The lock file is held before the record appears, so no other process ever takes a live
    // record for an abandoned one.
    if (!m_lockFile) {
        m_lockFile = std::make_unique<QLockFile>(folder.filePath(m_name + LockSuffix));
        m_lockFile->setStaleLockTime(0);
        if (!m_lockFile->tryLock(0)) {
            vCritical() << "cannot hold" << m_lockFile->fileName() << m_lockFile->error();
            m_lockFile.reset();
            return false;
        }
    }
    // Whole or not at all: a cut record would lose the devices to give back after a crash.
    QString error;
    if (!SafeFile::write(folder.filePath(m_name + RecordSuffix), toJson(record), {}, SafeFile::NoOptions, &error)) {
        vCritical() << "cannot write the input lock record:" << error;
        return false;
    }
    return true;
}

void InputLockJournal::clear()
{
    m_record = {};
    if (m_lockFile) {
        QFile::remove(QDir(directory()).filePath(m_name + RecordSuffix));
        m_lockFile->unlock();
        m_lockFile.reset();
    }
}

int InputLockJournal::takeAbandoned(const std::function<void(const InputLockRecord&)>& undo)
{
    const QDir folder(directory());
    int count = 0;
    for (const auto& fileName : folder.entryList({QStringLiteral("*") + RecordSuffix}, QDir::Files)) {
        const auto name = fileName.chopped(RecordSuffix.size());
        // Held by a live process (this one included) unless its process has ended.
        QLockFile lockFile(folder.filePath(name + LockSuffix));
        lockFile.setStaleLockTime(0);
        if (!lockFile.tryLock(0)) {
            continue;
        }
        const auto path = folder.filePath(fileName);
        if (const auto record = readRecord(path)) {
            undo(*record);
            ++count;
        }
        QFile::remove(path);
        lockFile.unlock();
    }
    return count;
}
