/*
 * Removes from the list every interface whose computer's host address parses to the local machine;
 * null entries are kept, because the check tests the pointer first.
 */
#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "HostAddress.h"

void ComputerControlInterfaceList::removeLocalHostInterfaces()
{
    removeIf([](const QSharedPointer<ComputerControlInterface>& computerControlInterface) {
        return computerControlInterface &&
               HostAddress(HostAddress::parseHost(computerControlInterface->computer().hostAddress())).isLocalHost();
    });
}
