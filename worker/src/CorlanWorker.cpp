/*
 * Builds the worker's core and checks that the requested feature exists and is not disabled,
 * ending the process with a message on standard error if either check fails. It then opens the
 * connection to the worker manager and gives it the auth token from the first line of standard
 * input. The feature's replies go out through that connection.
 */
#include <QCoreApplication>

#include "CorlanConfiguration.h"
#include "CorlanWorker.h"
#include "FeatureManager.h"
#include "FeatureWorkerManagerConnection.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "StandardInputReader.h"

namespace
{

[[noreturn]] void fail(const char* reason)
{
    vCritical() << reason;
    std::exit(EXIT_FAILURE);
}

}

CorlanWorker::CorlanWorker(Feature::Uid featureUid, QObject* parent) :
    QObject(parent),
    m_core(QCoreApplication::instance(), CorlanCore::Component::Worker,
           QStringLiteral("FeatureWorker-") + featureUid.toString(QUuid::WithoutBraces))
{
    const Feature* workerFeature = nullptr;
    // Scans every feature and keeps the last match; with no match the pointer stays null.
    for (const auto& feature : m_core.featureManager()->features()) {
        if (feature.uid() == featureUid) {
            workerFeature = &feature;
        }
    }

    if (workerFeature == nullptr) {
        fail("Could not find specified feature");
    }

    // Compares against the uid in its braced form, so a uid listed without braces does not disable
    // the feature.
    if (m_core.configuration()->disabledFeatures().contains(featureUid.toString())) {
        fail("Specified feature is disabled by configuration!");
    }

    m_connection = std::make_unique<FeatureWorkerManagerConnection>(*this, featureUid);

    // The server writes the token as the first line; later lines mean nothing to the worker.
    auto* reader = m_core.platformPlugin()->coreFunctions().createStandardInputReader(this);
    // Only the first line counts, since the reader is deleted after it. An empty line leaves no
    // token set, so no init message is ever sent, but the connection stays up.
    connect(reader, &StandardInputReader::lineRead, this, [this, reader](const QString& line) {
        const auto token = line.toUtf8();
        if (token.isEmpty()) {
            vCritical() << "failed to read auth token from stdin";
        } else {
            m_connection->setAuthToken(token);
        }
        reader->deleteLater();
    });

    vInfo() << "Running worker for feature" << workerFeature->name();
}

CorlanWorker::~CorlanWorker()
{
    vDebug();

    m_connection.reset();

    vDebug() << "finished";
}

bool CorlanWorker::sendFeatureMessageReply(const FeatureMessage& reply)
{
    // Returns false when there is no connection or the send fails.
    return m_connection && m_connection->sendMessage(reply);
}
