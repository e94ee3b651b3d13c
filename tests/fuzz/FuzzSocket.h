#pragma once

#include <QTcpSocket>

// A socket whose peer has already sent the fuzzer's input and swallows whatever is written to it,
// so that the protocols run exactly as on a connection, minus the network.
class FuzzSocket : public QTcpSocket
{
public:
    explicit FuzzSocket(const QByteArray& input) :
        m_input(input)
    {
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    bool isSequential() const override
    {
        return true;
    }

    qint64 bytesAvailable() const override
    {
        return m_input.size() - m_position + QIODevice::bytesAvailable();
    }

    void close() override
    {
        QIODevice::close();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const auto size = std::min(maxSize, m_input.size() - m_position);
        std::copy_n(m_input.constData() + m_position, size, data);
        m_position += size;
        return size;
    }

    qint64 writeData(const char*, qint64 size) override
    {
        return size;
    }

private:
    const QByteArray m_input;
    qint64 m_position{0};
};
