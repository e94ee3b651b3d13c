/*
 * Adapts a read/write callback to QIODevice: readData and writeData both forward to the dispatcher
 * with the stored user pointer and return its byte count.
 */
#include "SocketDevice.h"

SocketDevice::SocketDevice(SocketDispatcher dispatcher, void* user, QObject* parent) :
    QIODevice(parent),
    m_dispatcher(dispatcher),
    m_user(user)
{
}

qint64 SocketDevice::readData(char* data, qint64 maxSize)
{
    return m_dispatcher(data, maxSize, SocketOperation::Read, m_user);
}

qint64 SocketDevice::writeData(const char* data, qint64 maxSize)
{
    return m_dispatcher(const_cast<char*>(data), maxSize, SocketOperation::Write, m_user);
}
