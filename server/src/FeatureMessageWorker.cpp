/*
 * Runs jobs on a low-priority thread of its own through a context object that lives there, and
 * hands results back to the receiver's thread with queued calls. Each public method wraps its work
 * as one job, and the queue keeps jobs in the order given. Destruction quits the thread and waits
 * for it to end.
 */
#include <QBuffer>

#include <memory>

#include "FeatureMessageWorker.h"

FeatureMessageWorker::FeatureMessageWorker(QObject* parent) :
    QObject(parent),
    m_context(new QObject)
{
    m_thread.setObjectName(QStringLiteral("FeatureMessageWorker"));
    // Jobs queued to the context run on m_thread; deleteLater on finished removes the context
    // there.
    m_context->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start(QThread::LowPriority);
}

FeatureMessageWorker::~FeatureMessageWorker()
{
    m_thread.quit();
    m_thread.wait();
    // The context's deferred deletion runs when the thread's loop ends, which it just did.
}

void FeatureMessageWorker::run(std::function<void()> job)
{
    QMetaObject::invokeMethod(m_context, std::move(job), Qt::QueuedConnection);
}

void FeatureMessageWorker::decode(QByteArray variantMessage, QObject* receiver, Decoded done)
{
    run([variantMessage = std::move(variantMessage), receiver, done = std::move(done)]() mutable {
        QBuffer buffer(&variantMessage);
        buffer.open(QBuffer::ReadOnly);
        FeatureMessage message;
        std::optional<FeatureMessage> result;
        if (message.receive(&buffer)) {
            result = std::move(message);
        }
        // The input bytes are freed here rather than on the receiver's thread.
        variantMessage.clear();

        // Moved out when it is called, so that no copy of the values is freed on the receiver's thread.
        auto shared = std::make_shared<std::optional<FeatureMessage>>(std::move(result));
        QMetaObject::invokeMethod(
            receiver, [shared, done = std::move(done)]() { done(std::exchange(*shared, std::nullopt)); },
            Qt::QueuedConnection);
    });
}

void FeatureMessageWorker::encodeAsRfbMessage(FeatureMessage message, QObject* receiver, Encoded done)
{
    run([message = std::move(message), receiver, done = std::move(done)]() mutable {
        QBuffer buffer;
        buffer.open(QBuffer::WriteOnly);
        const auto encoded = message.sendAsRfbMessage(&buffer);
        // The message's values are freed on this thread before the data is handed back; a failed
        // encoding hands back an empty array.
        message = {};
        QMetaObject::invokeMethod(
            receiver, [data = encoded ? buffer.data() : QByteArray(), done = std::move(done)]() { done(data); },
            Qt::QueuedConnection);
    });
}

void FeatureMessageWorker::dispose(FeatureMessage message)
{
    run([message = std::move(message)]() mutable { message = {}; });
}
