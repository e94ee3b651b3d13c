/*
 * Runs LDAP operations against one server through libldap/liblber. The private Connection holds a
 * server record and the error state of its last call, and wraps connect, bind, search and result
 * reading on one handle. LdapClient fills that record from a URL or from the configuration, then
 * connects and binds through reconnect(). Each query method goes through the shared search(),
 * which pages through results, caps their size and repeats once after a fresh bind when a search
 * fails. Callbacks collect each entry into the caller's list, and failures are counted and can
 * mark a batch of queries as failed so that later queries in it are skipped. The static helpers
 * build filters and take DN strings apart and put them together.
 */
#include <ldap.h>
#include <lber.h>

#include <sys/time.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>

#include "CorlanCore.h"
#include "LdapClient.h"
#include "LdapConfiguration.h"
#include "SecureArray.h"

namespace
{

// Entries asked for per page of a paged search: below the caps directory servers commonly set
// (Active Directory's 1000, many an OpenLDAP's 500).
constexpr int SearchPageSize = 250;
// What one search may hold at most, however a server pages: a search past it fails.
constexpr qint64 MaximumSearchEntries = 1000000;
// Caps the pages of one paged search. At 250 entries a page the entry cap (1000000) is reached
// after 4000 full pages, so this cap only matters for a server that sends many small or empty
// pages.
constexpr int MaximumSearchPages = 100000;

// Result codes of Connection::waitForResult, as the rest of the client reads them.
constexpr int EntryResult = 100;
constexpr int EndOfResults = 101;
// waitForResult returns only these three values, never an LDAP result code; the code itself is
// kept in the connection.
constexpr int FailedResult = -1;

// Library trace levels for CORLAN_DEBUG_LDAP_LIBRARY: function trace and connection handling
// only. Packet and BER dumps would print the bind request, password included.
constexpr int LdapDebugTrace = 0x0001;
// reconnect ORs the two levels into 0x0009, and the BER level is set to zero.
constexpr int LdapDebugConnections = 0x0008;

// Certificate requirement of the server record: the library's default, never check, hard.
constexpr int RequireCertificateDefault = 0;
constexpr int RequireCertificateNever = 1;
// connect maps only Hard to LDAP_OPT_X_TLS_HARD; every other value that is not Default, Never
// included, becomes LDAP_OPT_X_TLS_NEVER.
constexpr int RequireCertificateHard = 5;

// Splits milliseconds into seconds and microseconds, with at least one millisecond: 2500 gives {2,
// 500000}, and 0 or a negative value gives {0, 1000}, so a timeout is never a zero timeval.
timeval toTimeval(int milliseconds)
{
    milliseconds = qMax(milliseconds, 1);
    return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

// Tags the log lines of a query with the calling function's shortened signature.
QByteArray prefix(const char* function)
{
    return CorlanCore::shortenFuncinfo(function);
}

}

// One search result entry as readEntry fills it; the same object is reused and cleared for every
// message.
struct LdapClient::Entry
{
    // Empty when the library returned no DN for the message.
    QString dn;
    // Attribute names as the server writes them, sorted by name.
    QMap<QString, QList<QByteArray>> attributes;

    // The values of an attribute whose name equals the requested one without regard to case,
    // and that name as the server writes it.
    const QList<QByteArray>* find(const QString& name, QString* serverName = nullptr) const
    {
        // The scan is linear because the QMap orders keys case-sensitively; when two server names
        // differ only in case, the first in key order wins.
        for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
            if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
                if (serverName) {
                    *serverName = it.key();
                }
                return &it.value();
            }
        }
        return nullptr;
    }
};

// The small layer over libldap/liblber: a server record, and connect, bind, search and result
// reading on one handle with the options every connection needs.
class LdapClient::Connection
{
public:
    // Filled by openConnection and initTLS before connect reads it; a later connect uses whatever
    // is stored here.
    struct Server
    {
        QString host;
        // Only the default; openConnection always writes the port from the URL or the
        // configuration.
        int port{389};
        QString bindDn;
        crypto::SecureArray password;
        // When false, bind sends no DN and empty credentials, which is an anonymous simple bind.
        bool simpleBind{false};
        // Set when the configured password cannot be decrypted: binding without it would be an
        // unauthenticated bind, so the bind fails instead.
        bool passwordUnavailable{false};
        // None keeps plain LDAP, SSL connects with the ldaps scheme, and TLS sends StartTLS after
        // the plain connect.
        int security{ConnectionSecurityNone};
        int requireCertificate{RequireCertificateDefault};
        QString caCertificateFile;
    };

    // Unbinds, so a LdapClient that is destroyed also drops its server connection.
    ~Connection()
    {
        close();
    }

    Server server;

    // Clearing the handle makes a repeated close do nothing, and it tells search that there is no
    // connection.
    void close()
    {
        if (m_handle) {
            ldap_unbind_ext_s(m_handle, nullptr, nullptr);
            m_handle = nullptr;
        }
    }

    // The raw handle, which LdapClient uses to abandon searches; it is null while closed.
    LDAP* handle() const
    {
        return m_handle;
    }

    // Returns an LDAP result code; on failure m_errorCode and m_diagnostic describe it. The
    // timeout is in milliseconds and is used for the network, for synchronous operations and for
    // the TLS explanation.
    int connect(int timeout)
    {
        // The same object is reconnected, so any earlier handle is unbound first.
        close();
        clearError();

        // The library would fall back to a default host; an unset server is an error instead.
        if (server.host.isEmpty()) {
            m_errorCode = LDAP_PARAM_ERROR;
            m_diagnostic = QStringLiteral("no LDAP server host given");
            return m_errorCode;
        }

        // The library would only say that it cannot contact the server.
        if (!server.caCertificateFile.isEmpty()) {
            const QFileInfo caFile(server.caCertificateFile);
            if (!caFile.exists() || !caFile.isFile() || !caFile.isReadable()) {
                m_errorCode = LDAP_CONNECT_ERROR;
                m_diagnostic = (caFile.exists() ? QStringLiteral("the CA certificate file \"%1\" cannot be read")
                                                : QStringLiteral("the CA certificate file \"%1\" does not exist"))
                                   .arg(server.caCertificateFile);
                return m_errorCode;
            }
        }

        QString host = server.host;
        if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) {
            host = QStringLiteral("[%1]").arg(host);
        }
        const auto url = QStringLiteral("%1://%2:%3")
                             .arg(server.security == ConnectionSecuritySSL ? QStringLiteral("ldaps") : QStringLiteral("ldap"),
                                  host)
                             .arg(server.port);
        int result = ldap_initialize(&m_handle, url.toUtf8().constData());
        // A call that reports success but gives no handle is still treated as a failure, and is
        // reported as LDAP_PARAM_ERROR.
        if (result != LDAP_SUCCESS || m_handle == nullptr) {
            m_handle = nullptr;
            setError(result);
            return result == LDAP_SUCCESS ? LDAP_PARAM_ERROR : result;
        }

        // The paged results control and StartTLS used below both need protocol version 3.
        const int version = LDAP_VERSION3;
        ldap_set_option(m_handle, LDAP_OPT_PROTOCOL_VERSION, &version);
        // References are not chased here; waitForResult skips them.
        ldap_set_option(m_handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        const auto tv = toTimeval(timeout);
        // A dead or silent host then fails in connect and in the synchronous operations instead
        // of blocking the caller.
        ldap_set_option(m_handle, LDAP_OPT_NETWORK_TIMEOUT, &tv);
        // The operation timeout also bounds the synchronous bind and StartTLS calls.
        ldap_set_option(m_handle, LDAP_OPT_TIMEOUT, &tv);

        // TLS options are set whenever any TLS setting differs from the default, even on a plain
        // connection.
        if (server.security != ConnectionSecurityNone || server.requireCertificate != RequireCertificateDefault ||
            !server.caCertificateFile.isEmpty()) {
            if (server.requireCertificate != RequireCertificateDefault) {
                const int requirement = server.requireCertificate == RequireCertificateHard ? LDAP_OPT_X_TLS_HARD
                                                                                            : LDAP_OPT_X_TLS_NEVER;
                ldap_set_option(m_handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &requirement);
            }
            if (!server.caCertificateFile.isEmpty()) {
                ldap_set_option(m_handle, LDAP_OPT_X_TLS_CACERTFILE, server.caCertificateFile.toUtf8().constData());
            }
            // Options set on a handle take effect only in a context of its own.
            const int isServer = 0;
            result = ldap_set_option(m_handle, LDAP_OPT_X_TLS_NEWCTX, &isServer);
            // The handle stays open after this failure until the next close; the fixed text is
            // used only when the library gave no diagnostic.
            if (result != LDAP_OPT_SUCCESS) {
                readError(LDAP_CONNECT_ERROR);
                if (m_diagnostic.isEmpty()) {
                    m_diagnostic = QStringLiteral("the TLS settings could not be applied");
                }
                return m_errorCode;
            }
        }

        // Measures the connect so that a failure caused by a slow server does not trigger a
        // second, equally slow handshake.
        QElapsedTimer connecting;
        connecting.start();
        result = ldap_connect(m_handle);
        // SSL has already negotiated inside ldap_connect through the ldaps URL; only TLS mode
        // needs the StartTLS exchange.
        if (result == LDAP_SUCCESS && server.security == ConnectionSecurityTLS) {
            result = ldap_start_tls_s(m_handle, nullptr, nullptr);
        }
        if (result != LDAP_SUCCESS) {
            readError(result);
            // A server that did not answer in time would only make the check wait as long again.
            if (server.security != ConnectionSecurityNone && server.requireCertificate != RequireCertificateNever &&
                connecting.elapsed() < timeout / 2) {
                // With a timeout of 10000 a failure after 3 s is explained, and one after 6 s is
                // not. No explanation is attempted when certificate checks are switched off.
                explainTlsFailure(timeout);
            }
        }
        return result;
    }

    // The TLS library under libldap reports a rejected certificate with no more than an error
    // code it cannot name; the same handshake made here tells what was wrong with it.
    void explainTlsFailure(int timeout)
    {
        // A separate Qt connection with peer verification switched on; it does not touch the
        // libldap handle. On any early return the diagnostic stays as libldap wrote it.
        QSslSocket socket;
        auto configuration = QSslConfiguration::defaultConfiguration();
        if (!server.caCertificateFile.isEmpty()) {
            // The CA file replaces Qt's default CA list, matching the single CA file that the
            // libldap side is given.
            configuration.setCaCertificates(QSslCertificate::fromPath(server.caCertificateFile, QSsl::Pem));
        }
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(configuration);
        socket.connectToHost(server.host, quint16(server.port));
        if (!socket.waitForConnected(timeout)) {
            return;
        }
        // In TLS mode the plain connection must first be switched over by StartTLS before the
        // handshake can begin.
        if (server.security == ConnectionSecurityTLS) {
            // The StartTLS extended request, message id 1.
            static const QByteArray request =
                QByteArray::fromHex("301d02010177188016") + QByteArrayLiteral("1.3.6.1.4.1.1466.20037");
            socket.write(request);
            QByteArray response;
            QDeadlineTimer deadline(timeout);
            // An extended response: its result code follows the tag 0x78 and its length.
            static const QByteArray success = QByteArray::fromHex("0a0100");
            // Keeps reading until the deadline, until 64 bytes have come, or until the byte 0x78
            // is present with at least four bytes after it.
            while (!deadline.hasExpired() && response.size() < 64 &&
                   (response.indexOf('\x78') < 0 || response.size() < response.indexOf('\x78') + 5)) {
                // Waits at least one millisecond, so that a deadline that is nearly spent does not
                // turn into Qt's infinite wait of -1.
                if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)))) {
                    break;
                }
                // Never reads past 64 bytes in total.
                response += socket.read(64 - response.size());
            }
            const auto tag = response.indexOf('\x78');
            // Compares the three bytes that start two past the tag, skipping the tag and one
            // length byte, with the success pattern; any other answer ends the explanation.
            if (tag < 0 || response.mid(tag + 2, 3) != success) {
                return;
            }
        }
        // The outcome of waitForEncrypted is not checked: the verification errors are collected
        // whether or not the handshake completed.
        socket.startClientEncryption();
        socket.waitForEncrypted(timeout);
        const auto errors = socket.sslHandshakeErrors();
        if (errors.isEmpty()) {
            return;
        }
        QStringList texts;
        for (const auto& error : errors) {
            texts.append(error.errorString());
        }
        // The same error can be reported for several certificates in the chain.
        texts.removeDuplicates();
        // libldap's own text adds nothing when its TLS library had no name for the error.
        const auto ownText = m_diagnostic.contains(QLatin1String("unknown error")) ? QString() : m_diagnostic;
        // The texts replace libldap's diagnostic, and its own text is kept in parentheses only
        // when it says more than an unknown error.
        m_diagnostic = QStringLiteral("the server's certificate was not trusted: %1").arg(texts.join(QStringLiteral("; ")));
        if (!ownText.isEmpty()) {
            m_diagnostic += QStringLiteral(" (%1)").arg(ownText);
        }
    }

    // A simple bind sent through ldap_sasl_bind_s with LDAP_SASL_SIMPLE. It returns the LDAP
    // result code and fills the error fields on failure.
    int bind()
    {
        clearError();
        // Stops before any network traffic, so that the missing password never leads to an
        // anonymous bind.
        if (server.passwordUnavailable) {
            m_errorCode = LDAP_INVALID_CREDENTIALS;
            m_diagnostic = QStringLiteral("the configured bind password cannot be decrypted");
            return m_errorCode;
        }
        // An empty bind DN is passed as null.
        const QByteArray dn = server.simpleBind ? server.bindDn.toUtf8() : QByteArray();
        berval credentials{0, nullptr};
        if (server.simpleBind) {
            credentials.bv_len = ber_len_t(server.password.size());
            // Points straight at the SecureArray's bytes; the const_cast only fits the berval
            // type.
            credentials.bv_val = const_cast<char*>(server.password.constData());
        }
        const int result = ldap_sasl_bind_s(m_handle, dn.isEmpty() ? nullptr : dn.constData(), LDAP_SASL_SIMPLE,
                                            &credentials, nullptr, nullptr, nullptr);
        if (result != LDAP_SUCCESS) {
            readError(result);
        }
        return result;
    }

    // The message id, or -1 when the search could not be sent. A page size above zero asks for
    // one page of the simple paged results (RFC 2696), continuing after the given cookie.
    int search(const QString& dn, Scope scope, const QString& filter, const QStringList& attributes,
               bool attributesOnly, int pageSize = 0, const QByteArray& cookie = {})
    {
        clearError();
        // With no handle the failure is LDAP_SERVER_DOWN and carries no diagnostic.
        if (m_handle == nullptr) {
            m_errorCode = LDAP_SERVER_DOWN;
            return -1;
        }
        // The UTF-8 buffers must stay alive until ldap_search_ext has read them through the
        // null-terminated pointer array.
        QList<QByteArray> attributeData;
        QList<char*> attributePointers;
        for (const auto& attribute : attributes) {
            attributeData.append(attribute.toUtf8());
        }
        for (auto& attribute : attributeData) {
            attributePointers.append(attribute.data());
        }
        attributePointers.append(nullptr);

        // Any scope other than One or Sub becomes a base search.
        const int ldapScope = scope == Scope::One ? LDAP_SCOPE_ONELEVEL
                                                  : (scope == Scope::Sub ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_BASE);
        const auto dnData = dn.toUtf8();
        const auto filterData = filter.toUtf8();
        // Reset up front, so a search that sends no page response leaves pageResponse false.
        m_pageCookie.clear();
        m_pageResponse = false;
        LDAPControl* pageControl = nullptr;
        if (pageSize > 0) {
            // Only points into the caller's cookie bytes, so it is valid for this call only.
            berval cookieValue{ber_len_t(cookie.size()), const_cast<char*>(cookie.constData())};
            // Not critical: a server without paging answers as to a plain search.
            const int created = ldap_create_page_control(m_handle, ber_int_t(pageSize),
                                                         cookie.isEmpty() ? nullptr : &cookieValue, 0, &pageControl);
            if (created != LDAP_SUCCESS) {
                readError(created);
                return -1;
            }
        }
        LDAPControl* serverControls[] = {pageControl, nullptr};
        int id = -1;
        // An empty filter or attribute list is passed as null, which gives the library's default
        // filter or all user attributes. The returned message id is what waitForResult and abandon
        // take.
        const int result = ldap_search_ext(m_handle, dnData.constData(), ldapScope,
                                           filterData.isEmpty() ? nullptr : filterData.constData(),
                                           attributes.isEmpty() ? nullptr : attributePointers.data(),
                                           attributesOnly ? 1 : 0, pageControl ? serverControls : nullptr, nullptr,
                                           nullptr, 0, &id);
        // The control was only needed to build the request, so it is freed whether or not the
        // search was sent.
        if (pageControl) {
            ldap_control_free(pageControl);
        }
        if (result != LDAP_SUCCESS) {
            readError(result);
            return -1;
        }
        return id;
    }

    // EntryResult with the entry filled, EndOfResults when the search has ended well, FailedResult
    // on a failure or when no result came within the timeout (the search is then abandoned).
    int waitForResult(int id, int timeout, Entry& entry)
    {
        // Loops only over search references; every other message returns.
        for (;;) {
            // The timeout applies to each message, not to the whole search: with 10000 ms, a
            // server that sends one entry every 9 s never times out.
            auto tv = toTimeval(timeout);
            LDAPMessage* message = nullptr;
            const int type = ldap_result(m_handle, id, LDAP_MSG_ONE, &tv, &message);
            // Abandoning stops late replies to this id from piling up on the handle;
            // serverUnresponsive reads the LDAP_TIMEOUT set here.
            if (type == 0) {
                ldap_abandon_ext(m_handle, id, nullptr, nullptr);
                m_errorCode = LDAP_TIMEOUT;
                m_diagnostic.clear();
                return FailedResult;
            }
            if (type < 0 || message == nullptr) {
                int code = LDAP_OTHER;
                ldap_get_option(m_handle, LDAP_OPT_RESULT_CODE, &code);
                // A success code read after a failed read is turned into LDAP_OTHER, so a failure
                // is never reported as success.
                readError(code == LDAP_SUCCESS ? LDAP_OTHER : code);
                return FailedResult;
            }

            switch (type) {
            case LDAP_RES_SEARCH_ENTRY:
                readEntry(message, entry);
                ldap_msgfree(message);
                return EntryResult;
            case LDAP_RES_SEARCH_REFERENCE:
                // Referrals are not followed; a reference is no end of the results.
                ldap_msgfree(message);
                continue;
            case LDAP_RES_SEARCH_RESULT: {
                int code = LDAP_OTHER;
                char* diagnostic = nullptr;
                LDAPControl** controls = nullptr;
                // The last argument frees the message, so it is not freed again here.
                ldap_parse_result(m_handle, message, &code, nullptr, &diagnostic, nullptr, &controls, 1);
                m_errorCode = code;
                m_diagnostic = diagnostic ? QString::fromUtf8(diagnostic) : QString();
                ldap_memfree(diagnostic);
                // The cookie comes only from the controls of the final result message of each
                // page.
                readPageResponse(controls);
                ldap_controls_free(controls);
                // A base that does not exist is an empty answer; anything else that is no success
                // (a size limit, a busy or unwilling server) is no complete answer.
                return code == LDAP_SUCCESS || code == LDAP_NO_SUCH_OBJECT ? EndOfResults : FailedResult;
            }
            // Any other message type ends the search as a decoding failure.
            default:
                ldap_msgfree(message);
                m_errorCode = LDAP_DECODING_ERROR;
                return FailedResult;
            }
        }
    }

    int errorCode() const
    {
        return m_errorCode;
    }

    // Whether the last search's result carried a paged-results response, and its cookie: empty
    // when the last page has come.
    bool pageResponse() const
    {
        return m_pageResponse;
    }
    const QByteArray& pageCookie() const
    {
        return m_pageCookie;
    }

    // A failure of the client itself, not of the server.
    void setFailure(int code, const QString& diagnostic)
    {
        m_errorCode = code;
        m_diagnostic = diagnostic;
    }

    // The library's text for the code, with the diagnostic added in parentheses. It is empty only
    // when the code is success and no diagnostic is set; a missing search base therefore gives
    // no-such-object text.
    QString errorString() const
    {
        if (m_errorCode == LDAP_SUCCESS && m_diagnostic.isEmpty()) {
            return {};
        }
        QString text = QString::fromUtf8(ldap_err2string(m_errorCode));
        if (!m_diagnostic.isEmpty()) {
            text += QStringLiteral(" (%1)").arg(m_diagnostic);
        }
        return text;
    }

private:
    void clearError()
    {
        m_errorCode = LDAP_SUCCESS;
        m_diagnostic.clear();
    }

    // Used where no handle exists to ask for a diagnostic.
    void setError(int code)
    {
        m_errorCode = code;
        m_diagnostic.clear();
    }

    // Takes the diagnostic from the handle, which may come from the server or from the library.
    void readError(int code)
    {
        m_errorCode = code;
        m_diagnostic.clear();
        if (m_handle) {
            char* diagnostic = nullptr;
            if (ldap_get_option(m_handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
                diagnostic) {
                m_diagnostic = QString::fromUtf8(diagnostic);
                ldap_memfree(diagnostic);
            }
        }
    }

    // Without the control pageResponse stays false, and LdapClient::search then stops paging after
    // this page.
    void readPageResponse(LDAPControl** controls)
    {
        m_pageCookie.clear();
        m_pageResponse = false;
        LDAPControl* response = controls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr) : nullptr;
        if (response == nullptr) {
            return;
        }
        ber_int_t estimate = 0;
        berval cookie{0, nullptr};
        if (ldap_parse_pageresponse_control(m_handle, response, &estimate, &cookie) == LDAP_SUCCESS) {
            m_pageResponse = true;
            // The cookie is copied into the QByteArray before the library's buffer is freed.
            m_pageCookie = QByteArray(cookie.bv_val, qsizetype(cookie.bv_len));
            ber_memfree(cookie.bv_val);
        }
    }

    // Clears the entry first, so the reused Entry holds only this message's data.
    void readEntry(LDAPMessage* message, Entry& entry)
    {
        entry.dn.clear();
        entry.attributes.clear();
        if (char* dn = ldap_get_dn(m_handle, message)) {
            entry.dn = QString::fromUtf8(dn);
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* name = ldap_first_attribute(m_handle, message, &ber); name;
             name = ldap_next_attribute(m_handle, message, ber)) {
            QList<QByteArray> values;
            // When the library gives no values, the name still maps to an empty list;
            // queryObjectAttributes relies only on the names.
            if (berval** data = ldap_get_values_len(m_handle, message, name)) {
                for (int i = 0; data[i]; ++i) {
                    values.append(QByteArray(data[i]->bv_val, qsizetype(data[i]->bv_len)));
                }
                ldap_value_free_len(data);
            }
            // An attribute name that comes twice keeps the values of its last occurrence.
            entry.attributes[QString::fromUtf8(name)] = values;
            ldap_memfree(name);
        }
        if (ber) {
            // The second argument is zero because the element's buffer belongs to the message.
            ber_free(ber, 0);
        }
    }

    LDAP* m_handle{nullptr};
    int m_errorCode{LDAP_SUCCESS};
    QString m_diagnostic;
    bool m_pageResponse{false};
    QByteArray m_pageCookie;
};

// Connects and binds right away. The query timeout is read once here and stays fixed for this
// client.
LdapClient::LdapClient(const LdapConfiguration& configuration, const QUrl& url, QObject* parent) :
    QObject(parent),
    m_configuration(configuration),
    m_connection(std::make_unique<Connection>()),
    m_queryTimeout(configuration.queryTimeout())
{
    openConnection(url);
}

LdapClient::~LdapClient() = default;

// A valid, non-empty URL sets the server, the scheme and the credentials; otherwise they come from
// the configuration. Returns whether connect and bind both succeeded.
bool LdapClient::openConnection(const QUrl& url)
{
    auto& server = m_connection->server;
    if (url.isValid() && !url.isEmpty()) {
        const bool ssl = url.scheme().compare(QLatin1String("ldaps"), Qt::CaseInsensitive) == 0;
        server.host = url.host();
        server.security = ssl ? ConnectionSecuritySSL : ConnectionSecurityNone;
        server.port = url.port(ssl ? 636 : 389);
        // A user in the URL switches on simple bind with the URL's password; without a user the
        // bind is anonymous.
        const auto user = url.userName(QUrl::FullyDecoded);
        if (!user.isEmpty()) {
            server.bindDn = user;
            server.password = crypto::SecureArray(url.password(QUrl::FullyDecoded).toUtf8());
            server.simpleBind = true;
        }
    } else {
        server.host = m_configuration.serverHost();
        server.port = m_configuration.serverPort();
        if (m_configuration.useBindCredentials()) {
            server.bindDn = m_configuration.bindDN();
            server.simpleBind = true;
            const auto password = m_configuration.bindPassword().plainText();
            // An undecryptable password marks the record so that bind fails, instead of binding
            // without credentials.
            if (password) {
                server.password = *password;
            } else {
                vCritical() << "the bind password cannot be decrypted";
                server.passwordUnavailable = true;
            }
        }
        // Any value other than TLS or SSL becomes no security.
        switch (m_configuration.connectionSecurity()) {
        case ConnectionSecurityTLS:
            server.security = ConnectionSecurityTLS;
            break;
        case ConnectionSecuritySSL:
            server.security = ConnectionSecuritySSL;
            break;
        default:
            server.security = ConnectionSecurityNone;
            break;
        }
    }

    if (m_configuration.connectionSecurity() != ConnectionSecurityNone) {
        initTLS();
    }

    // The naming context attribute is set only after a successful bind, so it stays empty while no
    // connection has worked.
    const bool connected = reconnect();
    if (connected) {
        m_namingContextAttribute = m_configuration.namingContextAttribute();
        if (m_namingContextAttribute.isEmpty()) {
            m_namingContextAttribute = QStringLiteral("defaultNamingContext");
        }
    }
    return connected;
}

// Turns the configured verify mode into the record's certificate requirement; only the custom
// certificate mode sets a CA file.
void LdapClient::initTLS()
{
    auto& server = m_connection->server;
    switch (m_configuration.tlsVerifyMode()) {
    case TLSVerifyDefault:
        server.requireCertificate = RequireCertificateDefault;
        break;
    case TLSVerifyNever:
        server.requireCertificate = RequireCertificateNever;
        break;
    case TLSVerifyCustomCert:
        server.requireCertificate = RequireCertificateHard;
        server.caCertificateFile = m_configuration.tlsCACertificateFile();
        break;
    default:
        vCritical() << "invalid TLS verify mode specified!";
        server.requireCertificate = RequireCertificateDefault;
        break;
    }
}

// Moves m_state from NotConnected to Connected to Bound and stops at the first step that fails. A
// failed connect leaves NotConnected, and a failed bind leaves Connected.
bool LdapClient::reconnect()
{
    m_connection->close();
    m_state = NotConnected;

    // The library's debug level is global, so it is set on no handle and is applied again before
    // each connect.
    if (qEnvironmentVariableIsSet("CORLAN_DEBUG_LDAP_LIBRARY")) {
        const int ldapLevel = LdapDebugTrace | LdapDebugConnections;
        const int berLevel = 0;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &ldapLevel);
        ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &berLevel);
    }

    if (m_connection->connect(m_queryTimeout) != LDAP_SUCCESS) {
        vWarning() << "LDAP connect failed:" << errorString();
        // Inside a batch this makes the following queries skip their own connect attempts.
        noteConnectionFailure();
        return false;
    }

    m_state = Connected;

    const auto& server = m_connection->server;
    // Only logs a warning: the bind still goes ahead.
    if (server.simpleBind && !server.password.isEmpty() && server.security == ConnectionSecurityNone) {
        vWarning() << "binding with credentials over an unencrypted connection: the password travels in clear text";
    }

    if (m_connection->bind() != LDAP_SUCCESS) {
        vWarning() << "LDAP bind failed:" << errorString();
        noteConnectionFailure();
        return false;
    }

    m_state = Bound;
    return true;
}

QString LdapClient::errorString() const
{
    return m_connection->errorString();
}

// Counts the failure and keeps its text. When the connection reports no error, the text tells a
// bound client apart from an unbound one.
void LdapClient::noteFailedQuery()
{
    ++m_failedQueries;
    m_lastFailure = errorString();
    if (m_lastFailure.isEmpty()) {
        m_lastFailure = m_state == Bound ? tr("the query could not be made") : tr("not connected to the server");
    }
}

// Reads the failure kept by noteFailedQuery, which survives later calls; errorDescription reads
// the connection's current error, which the next operation clears.
QString LdapClient::lastFailureDescription() const
{
    if (m_lastFailure.isEmpty()) {
        return {};
    }
    return tr("LDAP error description: %1").arg(m_lastFailure);
}

QString LdapClient::errorDescription() const
{
    const auto error = errorString();
    if (error.isEmpty()) {
        return {};
    }
    return tr("LDAP error description: %1").arg(error);
}

// True only after waitForResult timed out and no later operation has reset the code.
bool LdapClient::serverUnresponsive() const
{
    return m_connection->errorCode() == LDAP_TIMEOUT;
}

// Batches nest: begin, begin, end leaves the depth at 1 and keeps the failure flag; only the
// outermost begin clears it.
void LdapClient::beginBatch()
{
    if (m_batchDepth++ == 0) {
        m_batchConnectionFailed = false;
    }
}

void LdapClient::endBatch()
{
    // An end without a matching begin is ignored.
    if (m_batchDepth > 0 && --m_batchDepth == 0) {
        m_batchConnectionFailed = false;
    }
}

// Outside a batch a failure is not remembered.
void LdapClient::noteConnectionFailure()
{
    if (m_batchDepth > 0) {
        m_batchConnectionFailed = true;
    }
}

// Reconnects when not bound. Returns false without any network traffic once the current batch has
// failed.
bool LdapClient::ensureBound(const char* function)
{
    // Within a batch whose connection has failed, waiting for the server once more would only
    // repeat the same time-out for every further query.
    if (batchFailed()) {
        vDebug() << prefix(function).constData() << "skipped: the connection failed before in this batch";
        return false;
    }
    if (m_state != Bound && !reconnect()) {
        qCritical() << prefix(function).constData() << "not bound to server!";
        return false;
    }
    return true;
}

// An empty argument is also checked for a connection first, so an unbound client logs that it is
// not bound instead of the reason; either way the query counts as failed.
void LdapClient::refuse(const char* function, const char* reason)
{
    // The bound check comes first, as for every query.
    if (ensureBound(function)) {
        qCritical() << prefix(function).constData() << reason;
    }
    noteFailedQuery();
}

// Collects every entry through collect and returns whether the search ended well. After a failure
// it reconnects and repeats once, calling reset first so the caller drops the entries collected so
// far.
bool LdapClient::search(const char* function, const QString& dn, const QString& filter, Scope scope,
                        const QStringList& attributes, bool attributesOnly,
                        const std::function<void(const Entry&)>& collect, const std::function<void()>& reset)
{
    bool repeating = false;
    // Only the call that started the repeat clears m_retrying; every failure is counted once on
    // the way out.
    const auto done = [&](bool success) {
        if (repeating) {
            m_retrying = false;
        }
        if (!success) {
            noteFailedQuery();
        }
        return success;
    };

    for (;;) {
        if (!ensureBound(function)) {
            return done(false);
        }

        // Servers commonly cap one search at a few hundred entries: asked page by page, they
        // hand out every entry of a large tree. A search of one entry needs no pages.
        bool paging = scope != Scope::Base;
        QByteArray cookie;
        int pages = 0;
        qint64 entries = 0;
        // Stays FailedResult when the search could not be sent.
        int wait = FailedResult;
        for (;;) {
            wait = FailedResult;
            // Each page is a new search that carries the cookie of the previous page.
            const int id = m_connection->search(dn, scope, filter, attributes, attributesOnly,
                                                paging ? SearchPageSize : 0, cookie);
            qint64 pageEntries = 0;
            if (id >= 0) {
                Entry entry;
                while ((wait = m_connection->waitForResult(id, m_queryTimeout, entry)) == EntryResult) {
                    // The count runs across all pages: the 1000001st entry abandons the search and
                    // fails it.
                    if (++entries > MaximumSearchEntries) {
                        ldap_abandon_ext(m_connection->handle(), id, nullptr, nullptr);
                        m_connection->setFailure(LDAP_SIZELIMIT_EXCEEDED,
                                                 QStringLiteral("more than %1 entries").arg(MaximumSearchEntries));
                        wait = FailedResult;
                        break;
                    }
                    ++pageEntries;
                    collect(entry);
                }
            }
            const int code = m_connection->errorCode();
            // Only a refusal on the first page that delivered no entries falls back; continue
            // restarts the inner loop with an empty cookie and zero pages.
            if (paging && pages == 0 && pageEntries == 0 && wait == FailedResult &&
                (code == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || code == LDAP_UNWILLING_TO_PERFORM ||
                 code == LDAP_ADMINLIMIT_EXCEEDED)) {
                // The server refuses pages: a plain search then tells whether everything fits
                // within its limit, and a size limit it hits is a failure like any other.
                vDebug() << "paged search refused with code" << code << "- searching without pages";
                paging = false;
                continue;
            }
            // Another page is asked for only when this page ended well and the server returned a
            // non-empty cookie; a server that ignores the control ends after one search.
            if (wait != EndOfResults || !paging || !m_connection->pageResponse() ||
                m_connection->pageCookie().isEmpty()) {
                break;
            }
            cookie = m_connection->pageCookie();
            // Counted only when a further page is due: the 100000th cookie fails the search.
            if (++pages >= MaximumSearchPages) {
                m_connection->setFailure(LDAP_SIZELIMIT_EXCEEDED,
                                         QStringLiteral("more than %1 result pages").arg(MaximumSearchPages));
                wait = FailedResult;
                break;
            }
        }
        // Apart from FailedResult the loop can only leave with EndOfResults.
        if (wait != FailedResult) {
            return done(true);
        }

        qWarning() << prefix(function).constData() << "LDAP search failed with code" << m_connection->errorCode();
        // A server that did not answer in time is taken as gone for the rest of a batch: a
        // repeat would first wait for a new bind and then for the search again.
        if (m_connection->errorCode() == LDAP_TIMEOUT) {
            noteConnectionFailure();
        }
        // No repeat after the one repeat has been made, or once the batch has failed.
        if (m_state != Bound || m_retrying || batchFailed()) {
            return done(false);
        }
        m_retrying = true;
        repeating = true;
        // Makes ensureBound reconnect and bind again at the top of the next pass.
        m_state = NotConnected;
        reset();
    }
}

// Returns the DNs the search found; the attribute "1.1" asks the server for no attributes at all.
QStringList LdapClient::queryDistinguishedNames(const QString& dn, const QString& filter, Scope scope)
{
    vDebug() << dn << filter << scope;

    QStringList result;
    if (dn.isEmpty()) {
        refuse(Q_FUNC_INFO, "DN is empty!");
        return result;
    }

    search(
        Q_FUNC_INFO, dn, filter, scope, {QStringLiteral("1.1")}, false,
        [&](const Entry& entry) { result.append(entry.dn); }, [&]() { result.clear(); });

    vDebug() << "results" << result;
    return result;
}

QStringList LdapClient::queryAttributeValues(const QString& dn, const QString& attribute, const QString& filter,
                                             Scope scope)
{
    vDebug() << "called with" << dn << attribute << filter << scope;

    QStringList result;
    // Naming context queries may use an empty DN, which addresses the root entry; "namingContexts"
    // matches here without regard to case.
    const bool namingContextQuery = (!m_namingContextAttribute.isEmpty() && attribute == m_namingContextAttribute) ||
                                    attribute.contains(QLatin1String("namingcontext"), Qt::CaseInsensitive);
    if ((dn.isEmpty() && !namingContextQuery) || attribute.isEmpty()) {
        refuse(Q_FUNC_INFO, dn.isEmpty() && !namingContextQuery ? "DN is empty!" : "attribute is empty!");
        return result;
    }

    search(
        Q_FUNC_INFO, dn, filter, scope, {attribute}, false,
        [&](const Entry& entry) {
            // The requested attribute is matched without regard to case, and its values are read
            // as UTF-8.
            if (const auto* values = entry.find(attribute)) {
                for (const auto& value : *values) {
                    result.append(QString::fromUtf8(value));
                }
            }
        },
        [&]() { result.clear(); });

    vDebug() << "results:" << result;
    return result;
}

// The result maps each DN to attribute names as the server writes them. Attributes that are absent
// or have no values are skipped, so an entry with none of them is left out.
LdapClient::Objects LdapClient::queryObjects(const QString& dn, const QStringList& attributes, const QString& filter,
                                             Scope scope)
{
    vDebug() << "called with" << dn << attributes << filter << scope;

    Objects result;
    if (dn.isEmpty() || attributes.isEmpty()) {
        refuse(Q_FUNC_INFO, dn.isEmpty() ? "DN is empty!" : "attributes empty!");
        return result;
    }

    search(
        Q_FUNC_INFO, dn, filter, scope, attributes, false,
        [&](const Entry& entry) {
            for (const auto& attribute : attributes) {
                QString serverName;
                const auto* values = entry.find(attribute, &serverName);
                if (values == nullptr || values->isEmpty()) {
                    continue;
                }
                auto& list = result[entry.dn][serverName];
                for (const auto& value : *values) {
                    list.append(QString::fromUtf8(value));
                }
            }
        },
        [&]() { result.clear(); });

    vDebug() << "results:" << result;
    return result;
}

// A single base search with no paging and no repeat; the connection is checked before the DN.
QStringList LdapClient::queryObjectAttributes(const QString& dn)
{
    vDebug() << "called with" << dn;

    if (!ensureBound(Q_FUNC_INFO)) {
        noteFailedQuery();
        return {};
    }
    if (dn.isEmpty()) {
        vCritical() << "DN is empty!";
        noteFailedQuery();
        return {};
    }

    // Attributes only with an empty list asks for the names of all user attributes without their
    // values.
    const int id = m_connection->search(dn, Scope::Base, QStringLiteral("objectClass=*"), {}, true);
    if (id < 0) {
        noteFailedQuery();
        return {};
    }

    Entry entry;
    const int wait = m_connection->waitForResult(id, m_queryTimeout, entry);
    if (wait != EntryResult) {
        // An end of results with no entry, for example a base that does not exist, returns empty
        // without counting a failure.
        if (wait == FailedResult) {
            noteFailedQuery();
        }
        return {};
    }
    // The rest of the result stream is not needed.
    ldap_abandon_ext(m_connection->handle(), id, nullptr, nullptr);

    // The names come in QMap key order, which is case-sensitive.
    const QStringList result = entry.attributes.keys();
    vDebug() << "results" << result;
    return result;
}

// Reads the root entry with an empty DN and base scope. An empty argument uses the attribute
// chosen in openConnection, which is empty if no connection ever worked, and then
// queryAttributeValues refuses.
QStringList LdapClient::queryNamingContexts(const QString& attribute)
{
    return queryAttributeValues(QString(), attribute.isEmpty() ? m_namingContextAttribute : attribute,
                                QStringLiteral("(objectclass=*)"), Scope::Base);
}

// The result is cached only when non-empty, so an empty answer is asked for again on the next
// call.
QString LdapClient::baseDn()
{
    if (m_baseDn.isEmpty()) {
        if (m_configuration.queryNamingContext()) {
            m_baseDn = queryNamingContexts().value(0);
        } else {
            m_baseDn = m_configuration.baseDN();
        }
    }
    return m_baseDn;
}

// Returns the base DN as the server writes it, or nothing when the base is missing or the query
// fails.
QStringList LdapClient::queryBaseDn()
{
    return queryDistinguishedNames(baseDn(), QStringLiteral("(objectclass=*)"), Scope::Base);
}

// The backslash is replaced first so that the escapes added later are not escaped again: "a*(b)"
// gives "a\2a\28b\29".
QString LdapClient::escapeFilterValue(const QString& value)
{
    QString escaped = value;
    return escaped.replace(QLatin1Char('\\'), QLatin1String("\\5c"))
        .replace(QLatin1Char('('), QLatin1String("\\28"))
        .replace(QLatin1Char(')'), QLatin1String("\\29"))
        .replace(QLatin1Char('*'), QLatin1String("\\2a"))
        .replace(QChar(0), QLatin1String("\\00"));
}

// ("uid", "") gives "(uid=*)", and ("uid", "a*") gives "(uid=a\2a)"; adding the extra filter
// "(objectClass=person)" gives "(&(objectClass=person)(uid=a\2a))". The extra filter is used as it
// is, neither escaped nor wrapped.
QString LdapClient::constructQueryFilter(const QString& filterAttribute, const QString& filterValue,
                                         const QString& extraFilter)
{
    QString filter;
    if (!filterAttribute.isEmpty()) {
        if (filterValue.isEmpty()) {
            filter = QStringLiteral("(%1=*)").arg(filterAttribute);
        } else {
            filter = QStringLiteral("(%1=%2)").arg(filterAttribute, escapeFilterValue(filterValue));
        }
    }

    if (!extraFilter.isEmpty()) {
        if (!filter.isEmpty()) {
            return QStringLiteral("(&%1%2)").arg(extraFilter, filter);
        }
        return extraFilter;
    }
    return filter;
}

// "cn=x" gives "(cn=x)"; an empty filter or one that already starts with a parenthesis is returned
// unchanged.
QString LdapClient::parenthesizeFilter(const QString& filter)
{
    if (!filter.isEmpty() && !filter.startsWith(QLatin1Char('('))) {
        return QStringLiteral("(%1)").arg(filter);
    }
    return filter;
}

// The suffix is compared without regard to case: "cn=a,ou=b,dc=x" with base "DC=X" gives
// "cn=a,ou=b". The length test demands at least one character before the comma, so ",dc=x" is
// returned unchanged, and a DN equal to the base gives an empty string.
QString LdapClient::stripBaseDn(const QString& dn, const QString& baseDn)
{
    const auto lowerDn = dn.toLower();
    const auto lowerBaseDn = baseDn.toLower();
    if (lowerDn.endsWith(QLatin1Char(',') + lowerBaseDn) && baseDn.length() < dn.length() - 1) {
        return dn.left(dn.length() - baseDn.length() - 1);
    }
    if (lowerDn == lowerBaseDn) {
        return {};
    }
    return dn;
}

// Empty RDNs give the base itself; the base is not checked for being empty.
QString LdapClient::addBaseDn(const QString& rdns, const QString& baseDn)
{
    if (rdns.isEmpty()) {
        return baseDn;
    }
    return rdns + QLatin1Char(',') + baseDn;
}

// An empty base gives an empty result even when a subtree is given.
QString LdapClient::constructSubDn(const QString& subtree, const QString& baseDn)
{
    if (baseDn.isEmpty()) {
        return {};
    }
    if (subtree.isEmpty()) {
        return baseDn;
    }
    return subtree + QLatin1Char(',') + baseDn;
}

// Gives a form for comparing DNs: the DN is parsed, the parts of each multi-valued RDN are sorted
// by type, it is printed again in one form and case-folded. "UID=b+CN=A,DC=X" becomes
// "cn=a+uid=b,dc=x". A DN that cannot be parsed is only trimmed and case-folded.
QString LdapClient::normalizeDn(const QString& dn)
{
    const auto data = dn.toUtf8();
    LDAPDN parsed = nullptr;
    if (dn.isEmpty() || ldap_str2dn(data.constData(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) {
        return dn.trimmed().toCaseFolded();
    }

    // The parts of a multi-valued RDN in the order of their attribute types.
    const auto typeOf = [](const LDAPAVA* ava) {
        return QString::fromUtf8(ava->la_attr.bv_val, qsizetype(ava->la_attr.bv_len)).toCaseFolded();
    };
    for (int i = 0; parsed && parsed[i]; ++i) {
        LDAPRDN rdn = parsed[i];
        int count = 0;
        while (rdn[count]) {
            ++count;
        }
        // Sorts the parsed structure in place; the stable sort keeps parts of the same type in
        // their given order.
        std::stable_sort(rdn, rdn + count,
                         [&typeOf](const LDAPAVA* a, const LDAPAVA* b) { return typeOf(a) < typeOf(b); });
    }

    // Escapes in one form, UTF-8 left as it is so that it can be case-folded as text.
    char* text = nullptr;
    QString normalized;
    if (ldap_dn2str(parsed, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) == LDAP_SUCCESS && text) {
        normalized = QString::fromUtf8(text).toCaseFolded();
    } else {
        normalized = dn.trimmed().toCaseFolded();
    }
    ldap_memfree(text);
    ldap_dnfree(parsed);
    return normalized;
}

// Splits at commas that are not directly after a backslash: "cn=a\,b,dc=x" gives ["cn=a\,b",
// "dc=x"]. Spaces are kept, and an empty DN gives one empty string.
QStringList LdapClient::toRDNs(const QString& dn)
{
    QStringList rdns;
    qsizetype start = 0;
    for (qsizetype i = 0; i < dn.length(); ++i) {
        if (dn.at(i) == QLatin1Char(',') && (i == 0 || dn.at(i - 1) != QLatin1Char('\\'))) {
            rdns.append(dn.mid(start, i - start));
            start = i + 1;
        }
    }
    rdns.append(dn.mid(start));
    return rdns;
}

// "cn=a,dc=x" gives "dc=x"; a DN with one RDN gives an empty string, and the rest is joined again
// with bare commas.
QString LdapClient::parentDn(const QString& dn)
{
    const auto rdns = toRDNs(dn);
    if (rdns.size() > 1) {
        return rdns.mid(1).join(QLatin1Char(','));
    }
    return {};
}
