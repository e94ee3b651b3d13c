#pragma once

#include <QMap>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class LdapConfiguration;

// The one place that talks to an LDAP server: builds the server record from the settings or from
// an LDAP URL, connects (StartTLS or LDAPS with per-connection TLS options), binds and runs
// synchronous searches, each result wait bounded by QueryTimeout. Searches never raise errors:
// a failure gives an empty result, and the reason is read from errorString() and connectionState().
class LdapClient : public QObject
{
    Q_OBJECT
public:
    enum class Scope {
        Base,
        One,
        Sub
    };
    Q_ENUM(Scope)

    enum ConnectionSecurity {
        ConnectionSecurityNone,
        ConnectionSecurityTLS,
        ConnectionSecuritySSL,
        ConnectionSecurityCount
    };
    Q_ENUM(ConnectionSecurity)

    enum TLSVerifyMode {
        TLSVerifyDefault,
        TLSVerifyNever,
        TLSVerifyCustomCert,
        TLSVerifyModeCount
    };
    Q_ENUM(TLSVerifyMode)

    enum ConnectionState {
        NotConnected,
        Connected,
        Bound
    };
    Q_ENUM(ConnectionState)

    using Objects = QMap<QString, QMap<QString, QStringList>>;

    // An empty URL means the configured server; a valid URL alone gives host, port, security and
    // credentials. Connects and binds at once; the outcome is read from connectionState().
    LdapClient(const LdapConfiguration& configuration, const QUrl& url = QUrl(), QObject* parent = nullptr);
    ~LdapClient() override;

    ConnectionState connectionState() const
    {
        return m_state;
    }

    bool isBound() const
    {
        return m_state == Bound;
    }

    QString errorString() const;
    QString errorDescription() const;

    // Counts the queries that did not run to their end (no connection, a failed search, a timeout,
    // a refused argument), so a caller can tell an empty answer from a failed one.
    int failedQueries() const
    {
        return m_failedQueries;
    }

    // The error of the last query that failed, kept while later queries succeed: what a caller
    // that counted failed queries over a run of them reports.
    QString lastFailure() const
    {
        return m_lastFailure;
    }
    QString lastFailureDescription() const;

    // A run of queries that belong together (one refresh, one command): once the connection has
    // failed in it (no connect, no bind, a server that does not answer in time), its further
    // queries fail at once instead of each waiting for the server again. Batches nest.
    class Batch
    {
    public:
        explicit Batch(LdapClient& client) :
            m_client(client)
        {
            m_client.beginBatch();
        }
        ~Batch()
        {
            m_client.endBatch();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        LdapClient& m_client;
    };

    // True when the last failure was a server that did not answer within the query time-out
    // (a hung server or a network that drops packets), as opposed to one that refused.
    bool serverUnresponsive() const;

    int queryTimeout() const
    {
        return m_queryTimeout;
    }

    // True while a batch is open and its connection has failed.
    bool batchFailed() const
    {
        return m_batchDepth > 0 && m_batchConnectionFailed;
    }

    QStringList queryDistinguishedNames(const QString& dn, const QString& filter, Scope scope);
    QStringList queryAttributeValues(const QString& dn, const QString& attribute, const QString& filter = {},
                                     Scope scope = Scope::Base);
    Objects queryObjects(const QString& dn, const QStringList& attributes, const QString& filter, Scope scope);
    QStringList queryObjectAttributes(const QString& dn);
    QStringList queryNamingContexts(const QString& attribute = {});
    QString baseDn();
    QStringList queryBaseDn();

    bool reconnect();

    static QString escapeFilterValue(const QString& value);
    static QString constructQueryFilter(const QString& filterAttribute, const QString& filterValue,
                                        const QString& extraFilter = {});
    static QString parenthesizeFilter(const QString& filter);
    static QString stripBaseDn(const QString& dn, const QString& baseDn);
    static QString addBaseDn(const QString& rdns, const QString& baseDn);
    static QString constructSubDn(const QString& subtree, const QString& baseDn);
    static QStringList toRDNs(const QString& dn);
    static QString parentDn(const QString& dn);
    // The form in which two DNs of one entry compare equal, as the server compares them: escapes
    // in one form (a comma written as "\," or "\2C"), no blanks around separators, attribute
    // types and values case-folded, the parts of a multi-valued RDN in one order. A text that is
    // no DN is only case-folded.
    static QString normalizeDn(const QString& dn);

    class Connection;

private:
    struct Entry;
    enum class Query {
        DistinguishedNames,
        AttributeValues,
        Objects
    };

    bool openConnection(const QUrl& url);
    void initTLS();
    // The common frame of the three searches: bound check with one reconnect, the search, the
    // result loop and one repeat after a failure. Each entry is handed to collect.
    bool search(const char* function, const QString& dn, const QString& filter, Scope scope,
                const QStringList& attributes, bool attributesOnly, const std::function<void(const Entry&)>& collect,
                const std::function<void()>& reset);
    bool ensureBound(const char* function);
    void beginBatch();
    void endBatch();
    void noteConnectionFailure();
    void noteFailedQuery();
    // An argument the query cannot run with: logged, counted as failed.
    void refuse(const char* function, const char* reason);

    const LdapConfiguration& m_configuration;
    std::unique_ptr<Connection> m_connection;
    ConnectionState m_state{NotConnected};
    bool m_retrying{false};
    QString m_baseDn;
    QString m_namingContextAttribute;
    int m_queryTimeout;
    int m_failedQueries{0};
    QString m_lastFailure;
    int m_batchDepth{0};
    bool m_batchConnectionFailed{false};
};
