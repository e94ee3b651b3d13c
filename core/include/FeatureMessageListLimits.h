#pragma once

#include <QUuid>

#include "CorlanCoreExport.h"

// Messages of one command of one feature whose arguments hold long lists of names (more than a
// variant message accepts in general): receivers in every process accept string lists of up to
// the registered number of entries (at most VariantStream::MaxStringListElements) in these
// messages only. The feature's plug-in registers them when it is loaded, which happens in every
// program that sends, relays or receives them.
namespace FeatureMessageListLimits
{

CORLAN_CORE_EXPORT void setStringListLimit(const QUuid& featureUid, qint32 command, quint32 elements);
CORLAN_CORE_EXPORT quint32 stringListLimit(const QUuid& featureUid, qint32 command);

}
