#pragma once

#include <QIODevice>

// A sequential device that hands out what a test pushes into it and says so with readyRead, as an
// audio source's device does when the sound card delivers.
class PushDevice : public QIODevice
{
public:
    PushDevice() { open(QIODevice::ReadOnly); }

    void push(const QByteArray& data)
    {
        m_data += data;
        Q_EMIT readyRead();
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const auto count = std::min<qint64>(maxSize, m_data.size());
        memcpy(data, m_data.constData(), size_t(count));
        m_data.remove(0, count);
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
};
