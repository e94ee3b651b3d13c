#include <memory>

#include <QPromise>
#include <QThreadPool>

#include "LogonKeyPair.h"

QFuture<crypto::PrivateKey> LogonKeyPair::future()
{
    static const QFuture<crypto::PrivateKey> keyPair = [] {
        auto promise = std::make_shared<QPromise<crypto::PrivateKey>>();
        promise->start();
        QThreadPool::globalInstance()->start([promise] {
            promise->addResult(crypto::PrivateKey::generate());
            promise->finish();
        });
        return promise->future();
    }();
    return keyPair;
}
