#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutexLocker>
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
    QJsonArray screenSaver;
    for (const auto& [setCode, value] : record.screenSaverSettings) {
        screenSaver.append(QJsonObject{{QStringLiteral("set"), qint64(setCode)}, {QStringLiteral("value"), qint64(value)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                                     {QStringLiteral("devices"), devices},
                                     {QStringLiteral("savedPowerScheme"), record.savedPowerScheme},
                                     {QStringLiteral("hidServiceStopped"), record.hidServiceStopped},
                                     {QStringLiteral("screenSaver"), screenSaver},
                                     {QStringLiteral("display"), record.display},
                                     {QStringLiteral("displayInstance"), record.displayInstance}})
        .toJson();
}

// Whole or not at all: a cut record would lose the devices to give back after a crash.
bool writeRecordFile(const QString& path, const InputLockRecord& record)
{
    QString error;
    if (!SafeFile::write(path, toJson(record), {}, SafeFile::NoOptions, &error)) {
        vCritical() << "cannot write the input lock record:" << error;
        return false;
    }
    return true;
}

// A parameter's code and a time-out in seconds are whole numbers; a damaged file gives nothing
// larger than a day to the display.
std::optional<quint32> wholeNumber(const QJsonValue& value)
{
    constexpr qint64 Limit = 86400;
    const auto number = value.toDouble(-1);
    if (number < 0 || number > Limit || number != double(qint64(number))) {
        return {};
    }
    return quint32(number);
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
    for (const auto& entry : object.value(QStringLiteral("screenSaver")).toArray()) {
        const auto setting = entry.toObject();
        const auto setCode = wholeNumber(setting.value(QStringLiteral("set")));
        const auto value = wholeNumber(setting.value(QStringLiteral("value")));
        if (setCode && value) {
            record.screenSaverSettings.append({*setCode, *value});
        }
    }
    if (!record.screenSaverSettings.isEmpty()) {
        record.display = object.value(QStringLiteral("display")).toString();
        record.displayInstance = object.value(QStringLiteral("displayInstance")).toString();
    }
    return record;
}

}

InputLockJournal::InputLockJournal() :
    m_name(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

InputLockJournal::~InputLockJournal() = default;

InputLockJournal& InputLockJournal::ofThisProcess()
{
    static InputLockJournal journal;
    return journal;
}

QString InputLockJournal::directory()
{
    return QDir(QDir::fromNativeSeparators(WindowsFilesystemFunctions().globalAppDataPath()))
        .filePath(QStringLiteral("InputLock"));
}

InputLockRecord InputLockJournal::record() const
{
    QMutexLocker locker(&m_mutex);
    return m_record;
}

bool InputLockJournal::update(const std::function<void(InputLockRecord&)>& change)
{
    QMutexLocker locker(&m_mutex);
    auto record = m_record;
    change(record);
    return write(record);
}

bool InputLockJournal::write(const InputLockRecord& record)
{
    QMutexLocker locker(&m_mutex);
    m_record = record;
    if (record.isEmpty()) {
        removeFiles();
        return true;
    }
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
    return writeRecordFile(folder.filePath(m_name + RecordSuffix), record);
}

void InputLockJournal::clear()
{
    QMutexLocker locker(&m_mutex);
    m_record = {};
    removeFiles();
}

void InputLockJournal::removeFiles()
{
    if (m_lockFile) {
        QFile::remove(QDir(directory()).filePath(m_name + RecordSuffix));
        m_lockFile->unlock();
        m_lockFile.reset();
    }
}

int InputLockJournal::takeAbandoned(const std::function<InputLockRecord(const InputLockRecord&)>& undo)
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
        InputLockRecord left;
        if (const auto record = readRecord(path)) {
            left = undo(*record);
            // A record kept whole for another display was not undone here.
            const bool keptWhole = record->devices.isEmpty() && record->savedPowerScheme.isEmpty() &&
                                   !record->hidServiceStopped && left.screenSaverSettings == record->screenSaverSettings;
            count += keptWhole ? 0 : 1;
        }
        // What only another process can undo (another display's screen saver) waits for it.
        if (left.isEmpty() || !writeRecordFile(path, left)) {
            QFile::remove(path);
        }
        lockFile.unlock();
    }
    return count;
}

QList<QPair<quint32, quint32>> InputLockJournal::screenSaverSettingsOfOthers(const QString& display,
                                                                           const QString& displayInstance) const
{
    if (display.isEmpty()) {
        return {};
    }
    QString ownName;
    {
        QMutexLocker locker(&m_mutex);
        ownName = m_name;
    }
    const QDir folder(directory());
    for (const auto& fileName : folder.entryList({QStringLiteral("*") + RecordSuffix}, QDir::Files)) {
        if (fileName.chopped(RecordSuffix.size()) == ownName) {
            continue;
        }
        const auto record = readRecord(folder.filePath(fileName));
        // A server that cannot be told apart is taken for the same.
        const bool sameServer = record && (record->displayInstance.isEmpty() || displayInstance.isEmpty() ||
                                           record->displayInstance == displayInstance);
        if (record && record->display == display && sameServer && !record->screenSaverSettings.isEmpty()) {
            return record->screenSaverSettings;
        }
    }
    return {};
}
