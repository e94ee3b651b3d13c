#pragma once

#include <QObject>
#include <QSharedPointer>

#include "ComputerControlInterfaceList.h"
#include "Feature.h"

// The operator side's handle of one remote computer. For now it holds only what the feature
// manager keeps on it: the mode feature last started on the computer.
class CORLAN_CORE_EXPORT ComputerControlInterface : public QObject
{
    Q_OBJECT
public:
    using Pointer = QSharedPointer<ComputerControlInterface>;

    using QObject::QObject;

    const Feature::Uid& designatedModeFeature() const
    {
        return m_designatedModeFeature;
    }

    void setDesignatedModeFeature(Feature::Uid designatedModeFeature)
    {
        m_designatedModeFeature = designatedModeFeature;
    }

    // Why the computer's server refused this master, as the server reported it.
    const QString& accessControlDetails() const
    {
        return m_accessControlDetails;
    }

    void setAccessControlFailed(const QString& details)
    {
        m_accessControlDetails = details;
        Q_EMIT accessControlDetailsChanged();
    }

Q_SIGNALS:
    void accessControlDetailsChanged();

private:
    Feature::Uid m_designatedModeFeature;
    QString m_accessControlDetails;
};
