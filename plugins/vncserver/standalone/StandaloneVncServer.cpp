/*
 * Implements the standalone plug-in. upgrade re-stores a plain-text password left by versions
 * before 1.1 in encrypted form, runServer just blocks in an event loop, and configuredPassword
 * decrypts the stored password for the proxy.
 */
#include <QEventLoop>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "StandaloneVncServer.h"
#include "StandaloneVncServerConfigurationWidget.h"

StandaloneVncServer::StandaloneVncServer(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration())
{
}

StandaloneVncServer::~StandaloneVncServer() = default;

void StandaloneVncServer::upgrade(const QVersionNumber& oldVersion)
{
    // Configurations from 1.1 or later already hold an encrypted password, while 1.0 compares
    // below 1.1 and goes on to the length check.
    if (QVersionNumber::compare(oldVersion, QVersionNumber(1, 1)) >= 0) {
        return;
    }

    const auto storedPassword = m_configuration.passwordProperty()->variantValue().toString();
    if (storedPassword.length() >= MinimumEncryptedPasswordLength) {
        return;
    }

    const auto password = Configuration::Password::fromPlainText(crypto::SecureArray(storedPassword.toUtf8()));
    // On failure the stored plain text is left as it is and only logged.
    if (!password) {
        vCritical() << "could not encrypt the stored password";
        return;
    }

    m_configuration.setPassword(*password);
}

QWidget* StandaloneVncServer::createConfigurationWidget()
{
    return new StandaloneVncServerConfigurationWidget(m_configuration);
}

bool StandaloneVncServer::runServer(int serverPort, const crypto::SecureArray& password)
{
    Q_UNUSED(serverPort)
    Q_UNUSED(password)

    QEventLoop eventLoop;
    eventLoop.exec();

    // There is nothing here that can fail, so the result is always true.
    return true;
}

crypto::SecureArray StandaloneVncServer::configuredPassword()
{
    auto password = m_configuration.password().plainText();
    if (!password) {
        // The proxy then tries the generated password and the VNC server refuses it: visible,
        // unlike a broken password taken for an empty one.
        vCritical() << "could not decrypt the configured password";
        return {};
    }

    return *password;
}
