#pragma once

#include <QObject>
#include <QVariant>

#include "CorlanCoreExport.h"

// The authentication methods of RFB security type 40. They travel as plain int values inside
// variant messages.
class CORLAN_CORE_EXPORT RfbCorlanAuth
{
    Q_GADGET
public:
    enum class Type {
        Invalid = 0,
        KeyFile = 3,
        Logon = 4,
        Token = 5
    };
    Q_ENUM(Type)

    static QVariant toVariant(Type type)
    {
        return static_cast<int>(type);
    }

    // Only an int naming one of the methods is a method; anything else a peer sends is Invalid.
    static Type fromVariant(const QVariant& value)
    {
        if (value.userType() != QMetaType::Int) {
            return Type::Invalid;
        }
        switch (const auto type = static_cast<Type>(value.toInt())) {
        case Type::KeyFile:
        case Type::Logon:
        case Type::Token:
            return type;
        case Type::Invalid:
            break;
        }
        return Type::Invalid;
    }
};
