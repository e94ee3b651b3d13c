/*
 * Checks the default behaviour of FeatureProviderInterface through MinimalProvider, which supplies
 * only a feature list and a controlFeature() that records its calls. startFeature and stopFeature
 * are expected to pass into controlFeature with the matching Operation. Every other default is
 * expected to return false or null without calling the provider or writing to the device.
 * ServerStub and WorkerStub satisfy the interfaces that the default handlers take. The last test
 * checks that MessageContext drops its device and connection once they are destroyed, in copies
 * too.
 */
#include <QtTest>

#include "ComputerControlInterfaceList.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureProviderInterface.h"
#include "MessageContext.h"
#include "TestEnvironment.h"
#include "MasterStub.h"

namespace
{
// A provider that implements only what the contract requires and records controlFeature().
class MinimalProvider : public QObject, public FeatureProviderInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface)
public:
    // One controlFeature() call. computers keeps the address of the list passed in, so a test can
    // check that the caller's own list object was forwarded.
    struct Call
    {
        Feature::Uid featureUid;
        Operation operation;
        QVariantMap arguments;
        const ComputerControlInterfaceList* computers;
    };

    explicit MinimalProvider(const FeatureList& features = {}) :
        m_features(features)
    {
    }

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override
    {
        // The call is recorded before returning, so a test sees it even when result is false.
        calls.append({featureUid, operation, arguments, &computerControlInterfaces});
        return result;
    }

    QList<Call> calls;
    // The value controlFeature returns; tests set it to check that start and stop pass it through
    // unchanged.
    bool result{false};

private:
    const FeatureList m_features;
};

class ServerStub : public CorlanServerInterface
{
    Q_OBJECT
public:
    FeatureWorkerManager& featureWorkerManager() override
    {
        // qFatal aborts the test run, so any path that reaches the worker manager fails loudly.
        qFatal("not used by these tests");
    }
    bool sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply) override
    {
        // Reports failure and writes nothing.
        return false;
    }
    int vncServerBasePort() const override
    {
        return 0;
    }
    void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) override
    {
    }
};

class WorkerStub : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage& reply) override
    {
        return false;
    }
};

// Each call gives a new random uid, so two features with the same name still differ.
Feature feature(const QString& name, Feature::Flags flags = Feature::Flag::Action)
{
    return Feature(name, flags, QUuid::createUuid(), {}, name, {}, {}, {});
}
}

class FeatureProviderInterfaceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void interfaceIdentifier()
    {
        MinimalProvider provider;
        QObject* object = &provider;
        // qobject_cast finds the interface through the Q_INTERFACES declaration. The result must
        // equal the static cast, which is the interface subobject of provider.
        QCOMPARE(qobject_cast<FeatureProviderInterface*>(object), static_cast<FeatureProviderInterface*>(&provider));
        // The interface identifier string is accepted by qt_metacast as well.
        QVERIFY(object->qt_metacast("Corlan.FeatureProviderInterface"));
        // A plain QObject does not implement the interface. Parenting it to the test object has it
        // deleted along with the test object.
        QCOMPARE(qobject_cast<FeatureProviderInterface*>(new QObject(this)), nullptr);
    }

    void operationNames()
    {
        const auto operation = QMetaEnum::fromType<FeatureProviderInterface::Operation>();
        // Exactly three values, numbered 0 to 2 in this order.
        QCOMPARE(operation.keyCount(), 3);
        QCOMPARE(operation.valueToKey(0), "Initialize");
        QCOMPARE(operation.valueToKey(1), "Start");
        QCOMPARE(operation.valueToKey(2), "Stop");
    }

    void startAndStopGoThroughControlFeature_data()
    {
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("result");
        QTest::newRow("start, handled") << true << true;
        QTest::newRow("start, not handled") << true << false;
        QTest::newRow("stop, handled") << false << true;
        QTest::newRow("stop, not handled") << false << false;
    }

    void startAndStopGoThroughControlFeature()
    {
        QFETCH(bool, start);
        QFETCH(bool, result);

        const auto lock = feature(QStringLiteral("ScreenLock"), Feature::Flag::Mode | Feature::Flag::Master);
        MinimalProvider provider({lock});
        provider.result = result;
        MasterStub master;
        // The list holds two null entries. Only its address matters, since controlFeature records
        // the address and never reads the entries.
        const ComputerControlInterfaceList computers{nullptr, nullptr};

        // Expected: exactly one controlFeature call with the feature's uid, Start or Stop, no
        // arguments and the same list object, returning provider.result.
        const auto returned = start ? provider.startFeature(master, lock, computers)
                                    : provider.stopFeature(master, lock, computers);
        QCOMPARE(returned, result);
        QCOMPARE(provider.calls.size(), 1);
        const auto& call = provider.calls.first();
        QCOMPARE(call.featureUid, lock.uid());
        QCOMPARE(call.operation, start ? FeatureProviderInterface::Operation::Start : FeatureProviderInterface::Operation::Stop);
        QVERIFY(call.arguments.isEmpty());
        QCOMPARE(call.computers, &computers);
    }

    void hasFeature()
    {
        const MinimalProvider empty;
        // A provider without features finds no uid, null or not; a provider with features finds
        // only their uids.
        QVERIFY(!empty.hasFeature(QUuid()));
        QVERIFY(!empty.hasFeature(QUuid::createUuid()));

        const auto first = feature(QStringLiteral("First"));
        const auto second = feature(QStringLiteral("Second"));
        const MinimalProvider provider({first, second});
        QVERIFY(provider.hasFeature(first.uid()));
        QVERIFY(provider.hasFeature(second.uid()));
        QVERIFY(!provider.hasFeature(QUuid::createUuid()));
        QVERIFY(!provider.hasFeature(QUuid()));
    }

    void remainingDefaultsDoNothing()
    {
        const auto only = feature(QStringLiteral("Only"));
        MinimalProvider provider({only});
        ServerStub server;
        WorkerStub worker;
        QBuffer socket;
        socket.open(QIODevice::WriteOnly);
        // The socket is open for writing, so any reply written by a default would show up in its
        // size.
        const MessageContext context(&socket, &server);
        const FeatureMessage message(only.uid(), 0);

        // Each default here returns false or a null meta feature, calls no controlFeature and
        // writes nothing to the socket.
        QVERIFY(provider.metaFeature(only.uid()).isNull());
        QVERIFY(!provider.handleFeatureMessage(QSharedPointer<ComputerControlInterface>(), message));
        QVERIFY(!provider.handleFeatureMessage(server, context, message));
        QVERIFY(!provider.handleFeatureMessageFromWorker(server, message));
        QVERIFY(!provider.handleFeatureMessage(worker, message));
        QVERIFY(!provider.isFeatureActive(server, only.uid()));
        provider.sendAsyncFeatureMessages(server, context);

        QVERIFY(provider.calls.isEmpty());
        QCOMPARE(socket.size(), 0);
    }

    void messageContextForgetsDestroyedObjects()
    {
        auto* socket = new QBuffer;
        auto* connection = new QObject;
        const MessageContext context(socket, connection);
        // A copy refers to the same device and connection as the original.
        const auto copy = context;
        QCOMPARE(copy.ioDevice(), socket);
        QCOMPARE(copy.connection(), connection);

        // Deleting the objects clears them in both the original and the copy, so a stored context
        // never hands out a dangling pointer.
        delete socket;
        delete connection;
        QCOMPARE(context.ioDevice(), nullptr);
        QCOMPARE(copy.ioDevice(), nullptr);
        QCOMPARE(copy.connection(), nullptr);

        // The one-argument form has no connection. The buffer is parented to the test object so
        // that it outlives this check.
        const MessageContext asynchronous(new QBuffer(this));
        QVERIFY(asynchronous.ioDevice());
        QCOMPARE(asynchronous.connection(), nullptr);
    }
};

CORLAN_TEST_GUILESS_MAIN(FeatureProviderInterfaceTest)
#include "test_featureproviderinterface.moc"
