#pragma once

#include <QList>
#include <QSharedPointer>

#include "CorlanCoreExport.h"

class ComputerControlInterface;

// The computers a feature acts on, as shared handles (ComputerControlInterface::Pointer). Kept
// apart from ComputerControlInterface.h so that the feature contracts need only this header.
class CORLAN_CORE_EXPORT ComputerControlInterfaceList : public QList<QSharedPointer<ComputerControlInterface>>
{
public:
    using QList::QList;
};
