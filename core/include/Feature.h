/*
 * Declares the value type for one feature and the FeatureList alias: all fields are set once
 * through the constructor and only read back through const accessors, so a feature never changes
 * after it is built.
 */
#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include "CorlanCoreExport.h"

// Describes one thing a teacher can do to a student computer, or one thing a student computer
// reports back. Features are identified by their uid everywhere; names are for humans and logs.
class CORLAN_CORE_EXPORT Feature
{
    Q_GADGET
public:
    using Uid = QUuid;

    // Bits up to 0x0020 describe the feature's kind and state, 0x0100 to 0x0400 the program parts
    // that take part, and 0x1000 marks built-in ones; AllComponents is 0x0100 | 0x0200 | 0x0400 =
    // 0x0700.
    enum class Flag : quint32 {
        None = 0x0000,
        Mode = 0x0001,
        Action = 0x0002,
        Session = 0x0004,
        Meta = 0x0008,
        Option = 0x0010,
        Checked = 0x0020,
        Master = 0x0100,
        Service = 0x0200,
        Worker = 0x0400,
        Builtin = 0x1000,
        AllComponents = Master | Service | Worker
    };
    Q_DECLARE_FLAGS(Flags, Flag)
    Q_FLAG(Flags)

    // A default-constructed feature stands for a missing one in lookups.
    Feature() = default;

    // The shortcut is optional and defaults to an empty key sequence.
    Feature(const QString& name, Flags flags, Uid uid, Uid parentUid, const QString& displayName,
            const QString& displayNameActive, const QString& description, const QString& iconUrl,
            const QKeySequence& shortcut = {}) :
        m_name(name),
        m_flags(flags),
        m_uid(uid),
        m_parentUid(parentUid),
        m_displayName(displayName),
        m_displayNameActive(displayNameActive),
        m_description(description),
        m_iconUrl(iconUrl),
        m_shortcut(shortcut)
    {
    }

    const QString& name() const
    {
        return m_name;
    }

    Flags flags() const
    {
        return m_flags;
    }

    const Uid& uid() const
    {
        return m_uid;
    }

    const Uid& parentUid() const
    {
        return m_parentUid;
    }

    const QString& displayName() const
    {
        return m_displayName;
    }

    const QString& displayNameActive() const
    {
        return m_displayNameActive;
    }

    const QString& description() const
    {
        return m_description;
    }

    const QString& iconUrl() const
    {
        return m_iconUrl;
    }

    const QKeySequence& shortcut() const
    {
        return m_shortcut;
    }

private:
    QString m_name;
    // A default-constructed feature keeps no flags and null uids.
    Flags m_flags{Flag::None};
    Uid m_uid;
    Uid m_parentUid;
    QString m_displayName;
    QString m_displayNameActive;
    QString m_description;
    QString m_iconUrl;
    QKeySequence m_shortcut;
};

// Lets Flag values combine with | into Flags outside the class, such as Flag::Action |
// Flag::Master.
Q_DECLARE_OPERATORS_FOR_FLAGS(Feature::Flags)

using FeatureList = QList<Feature>;
