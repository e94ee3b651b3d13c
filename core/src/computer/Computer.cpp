/*
 * Stores a computer's directory id, display name, MAC address and location, and keeps its host
 * address both as given and in m_parsedHostAddress.
 */
#include "Computer.h"

Computer::Computer(QUuid networkObjectUid, const QString& displayName, const QString& hostAddress,
                   const QString& macAddress, const QString& location) :
    m_networkObjectUid(networkObjectUid),
    m_displayName(displayName),
    m_hostAddress(hostAddress),
    m_parsedHostAddress(hostAddress),
    m_macAddress(macAddress),
    m_location(location)
{
}
