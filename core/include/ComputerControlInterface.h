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

private:
    Feature::Uid m_designatedModeFeature;
};
