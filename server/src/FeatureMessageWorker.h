#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QThread>

#include "FeatureMessage.h"

// Decodes, encodes and frees large feature messages on one thread of its own. A message near the
// size limit may hold millions of nested values; turning it into values and back, and freeing them,
// takes seconds that the event loop serving every master must not spend. One thread bounds the CPU
// a flood of such messages can take; the jobs run in the order they were given.
class FeatureMessageWorker : public QObject
{
    Q_OBJECT
public:
    using Decoded = std::function<void(std::optional<FeatureMessage> message)>;
    using Encoded = std::function<void(QByteArray data)>;

    explicit FeatureMessageWorker(QObject* parent = nullptr);
    ~FeatureMessageWorker() override;

    // Decodes one whole variant message (length prefix and payload); calls done on the thread of
    // the receiver with the message, or with nothing when it was unreadable. The receiver must
    // outlive the worker.
    void decode(QByteArray variantMessage, QObject* receiver, Decoded done);

    // The message as the RFB feature message a master receives; empty when it cannot be sent.
    void encodeAsRfbMessage(FeatureMessage message, QObject* receiver, Encoded done);

    // Lets the message's values go on the worker's thread.
    void dispose(FeatureMessage message);

private:
    // Runs the job on the worker's thread.
    void run(std::function<void()> job);

    QThread m_thread;
    QObject* m_context;
};
