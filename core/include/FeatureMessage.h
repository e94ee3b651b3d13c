#pragma once

#include <QVariantMap>

#include <type_traits>

#include "Feature.h"

class QIODevice;
class VariantArrayMessage;

// A message between the parts of one feature in different processes: the feature's uid, one
// command and a map of arguments. It travels master <-> server as RFB message type 41 and
// server <-> worker in the plain form (one variant message holding uid, command and arguments).
class CORLAN_CORE_EXPORT FeatureMessage
{
public:
    using Command = qint32;

    static constexpr Command DefaultCommand = -1;
    static constexpr Command InitCommand = -2;
    static constexpr char RfbMessageType = 41;

    FeatureMessage() = default;

    FeatureMessage(Feature::Uid featureUid, Command command) :
        m_featureUid(featureUid),
        m_command(command)
    {
    }

    const Feature::Uid& featureUid() const
    {
        return m_featureUid;
    }

    Command command() const
    {
        return m_command;
    }

    const QVariantMap& arguments() const
    {
        return m_arguments;
    }

    // Arguments are keyed by the decimal text of an enumerator of the feature's argument
    // enumeration; the values must keep to the types and limits that variant messages accept,
    // since one value outside them makes the receiver refuse the whole argument map.
    template<typename Index>
    FeatureMessage& setArgument(Index index, const QVariant& value)
    {
        m_arguments[argumentKey(index)] = value;
        return *this;
    }

    template<typename Index>
    QVariant argument(Index index) const
    {
        return m_arguments.value(argumentKey(index));
    }

    bool sendPlain(QIODevice* ioDevice) const;
    bool sendAsRfbMessage(QIODevice* ioDevice) const;

    static bool isReadyForReceive(QIODevice* ioDevice);

    // Values the variant message refuses or that are missing become the empty value of their
    // field; the message still counts as received. On failure the message keeps its content.
    bool receive(QIODevice* ioDevice);

private:
    template<typename Index>
    static QString argumentKey(Index index)
    {
        static_assert(std::is_enum_v<Index>, "feature message arguments are keyed by enumerators");
        return QString::number(static_cast<std::underlying_type_t<Index>>(index));
    }

    void writeTo(VariantArrayMessage& message) const;

    Feature::Uid m_featureUid;
    Command m_command{DefaultCommand};
    QVariantMap m_arguments;
};

CORLAN_CORE_EXPORT QDebug operator<<(QDebug stream, const FeatureMessage& message);
