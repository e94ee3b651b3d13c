#include <QHash>
#include <QReadWriteLock>
#include <QIODevice>

#include <algorithm>

#include "CorlanCore.h"
#include "FeatureManager.h"
#include "FeatureMessage.h"
#include "FeatureMessageListLimits.h"
#include "VariantArrayMessage.h"

void FeatureMessage::writeTo(VariantArrayMessage& message) const
{
    message.write(m_featureUid).write(m_command).write(m_arguments);
}

bool FeatureMessage::sendPlain(QIODevice* ioDevice) const
{
    if (!ioDevice) {
        vCritical() << "no IO device!";
        return false;
    }

    VariantArrayMessage message(ioDevice);
    writeTo(message);
    return message.send();
}

bool FeatureMessage::sendAsRfbMessage(QIODevice* ioDevice) const
{
    if (!ioDevice) {
        vCritical() << "no IO device!";
        return false;
    }

    VariantArrayMessage message(ioDevice);
    writeTo(message);

    // A type byte without the message behind it would leave the peer reading the next RFB
    // message as this one's length, so an oversized message must be refused before the byte.
    if (!message.fitsSizeLimit()) {
        vCritical() << "refusing to send oversized feature message" << message.size();
        return false;
    }

    ioDevice->putChar(RfbMessageType);
    return message.send();
}

bool FeatureMessage::isReadyForReceive(QIODevice* ioDevice)
{
    return ioDevice && VariantArrayMessage(ioDevice).isReadyForReceive();
}

bool FeatureMessage::receive(QIODevice* ioDevice)
{
    if (!ioDevice) {
        vCritical() << "no IO device!";
        return false;
    }

    VariantArrayMessage message(ioDevice);
    if (!message.receive()) {
        vWarning() << "could not receive message!";
        return false;
    }

    m_featureUid = message.read().toUuid();
    m_command = message.read().toInt();
    message.setStringListLimit(FeatureMessageListLimits::stringListLimit(m_featureUid, m_command));
    m_arguments = message.read().toMap();

    return true;
}

namespace
{
struct StringListLimits
{
    QReadWriteLock lock;
    QHash<QPair<QUuid, qint32>, quint32> limits;
};

StringListLimits& stringListLimits()
{
    static StringListLimits limits;
    return limits;
}
}

void FeatureMessageListLimits::setStringListLimit(const QUuid& featureUid, qint32 command, quint32 elements)
{
    auto& registry = stringListLimits();
    QWriteLocker locker(&registry.lock);
    registry.limits.insert({featureUid, command},
                           std::clamp(elements, VariantStream::MaxElements, VariantStream::MaxStringListElements));
}

quint32 FeatureMessageListLimits::stringListLimit(const QUuid& featureUid, qint32 command)
{
    auto& registry = stringListLimits();
    QReadLocker locker(&registry.lock);
    return registry.limits.value({featureUid, command}, VariantStream::MaxElements);
}

namespace
{
// Only the process's feature manager knows the names of features. Messages formatted before the
// core has built it show an empty name.
QString featureName(const Feature::Uid& featureUid)
{
    const auto core = CorlanCore::instance();
    if (core && core->featureManager()) {
        return core->featureManager()->feature(featureUid).name();
    }
    return {};
}

// Byte arrays carry access tokens, passwords and file contents: a debug text gives only their size,
// so that no secret reaches a log and no file chunk floods it.
QVariant withoutBytes(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return QStringLiteral("<%1 bytes>").arg(value.toByteArray().size());
    case QMetaType::QVariantList: {
        auto list = value.toList();
        for (auto& element : list) {
            element = withoutBytes(element);
        }
        return list;
    }
    case QMetaType::QVariantMap: {
        auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            *it = withoutBytes(*it);
        }
        return map;
    }
    default:
        return value;
    }
}
}

QDebug operator<<(QDebug stream, const FeatureMessage& message)
{
    const QString text = QStringLiteral("FeatureMessage(%1,%2,%3)")
                             .arg(featureName(message.featureUid()), QString::number(message.command()),
                                  CorlanCore::stringify(withoutBytes(message.arguments()).toMap()));
    stream << text.toUtf8().constData();
    return stream;
}
