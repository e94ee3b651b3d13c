#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// A private OpenLDAP server for tests: its own configuration and database in a temporary folder,
// a test CA with a server certificate for 127.0.0.1, plain LDAP and LDAPS on free loopback ports.
// It never touches the machine's own slapd; the process is started and stopped by its pid.
//
// The directory below o=lab:
//   ou=Users:          uid=alice, uid=bob, uid=carol (inetOrgPerson + posixAccount, password
//                      "<uid>-secret")
//   ou=Groups:         cn=Teachers (alice), cn=Students (bob, carol), cn=Staff (alice, bob); member
//                      DNs and memberUid values
//   ou=Computers:      cn=pc01 directly; ou=Room1 with cn=pc11, pc12, pc13; ou=Room2 with cn=pc21,
//                      pc22 (device + ieee802Device: cn, host, macAddress, l = room name)
//                      ou=Elsewhere is a referral to another server
//   ou=ComputerGroups: cn=Room1, cn=Room2 (groupOfNames of the computers' DNs)
class SlapdServer
{
public:
    SlapdServer() = default;
    ~SlapdServer();

    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    // Writes configuration, certificates and data and starts the server; false (with errorString)
    // when any step fails.
    bool start();
    // How a size limit treats searches that ask for pages (the paged results control): a total
    // within the same limit (slapd's default), every entry page by page (as Active Directory
    // does), or the control refused.
    enum class Paging {
        WithinLimit,
        Unlimited,
        Refused
    };
    // The most entries one search of anyone but the administrator returns (slapd's "sizelimit");
    // set before start. Zero keeps slapd's default.
    void setSizeLimit(int entries, Paging paging = Paging::WithinLimit)
    {
        m_sizeLimit = entries;
        m_paging = paging;
    }
    // Further entries loaded with the directory, before the server starts (faster than adding
    // them to the running server).
    void setExtraLdif(const QByteArray& ldif)
    {
        m_extraLdif = ldif;
    }
    // Further attribute lines ("name: value", one a line) on the server's root entry, and whether
    // the root entry hides its namingContexts from everyone, so that a test decides alone which
    // naming contexts a client sees; set before start.
    void setRootDseAttributes(const QByteArray& lines, bool hideNamingContexts = false)
    {
        m_rootDseAttributes = lines;
        m_hideNamingContexts = hideNamingContexts;
    }
    // Stops the server (SIGTERM, then SIGKILL) and waits for it; data and ports stay.
    void stop();
    // The same server again on the same ports with the data as it was.
    bool restart();

    // Stops and continues the process (SIGSTOP, SIGCONT): the ports stay open, nothing answers.
    void suspend();
    void resume();

    bool isRunning() const;

    const QString& errorString() const
    {
        return m_error;
    }

    static QString baseDn()
    {
        return QStringLiteral("o=lab");
    }
    static QString adminDn()
    {
        return QStringLiteral("cn=admin,o=lab");
    }
    static QString adminPassword()
    {
        return QStringLiteral("admin-secret");
    }
    static QString userDn(const QString& uid)
    {
        return QStringLiteral("uid=%1,ou=Users,o=lab").arg(uid);
    }
    static QString userPassword(const QString& uid)
    {
        return uid + QStringLiteral("-secret");
    }

    int ldapPort() const
    {
        return m_ldapPort;
    }
    int ldapsPort() const
    {
        return m_ldapsPort;
    }
    QString ldapUrl() const;
    QString ldapsUrl() const;
    QString caCertificateFile() const;

    // Runs one of the OpenLDAP client programs (ldapsearch, ldapadd, ldapdelete, ldapmodify) against
    // the plain port with a simple bind as the administrator; ok false (and errorString set) when it
    // fails.
    struct ToolResult
    {
        bool ok{false};
        QByteArray output;
    };
    ToolResult runTool(const QString& tool, const QStringList& arguments, const QByteArray& input = {});

    // The DNs that "ldapsearch -x" finds, in its order (asking for pages as the client does).
    QStringList searchDns(const QString& base, const QString& filter, const QString& scope = QStringLiteral("sub"));
    bool deleteEntries(const QStringList& dns);
    bool addLdif(const QByteArray& ldif);

private:
    bool run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
             QByteArray* output = nullptr);
    bool makeCertificates();
    bool writeConfiguration();
    bool launch();
    QString path(const QString& name) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    int m_ldapPort{0};
    int m_ldapsPort{0};
    int m_sizeLimit{0};
    Paging m_paging{Paging::WithinLimit};
    QByteArray m_extraLdif;
    QByteArray m_rootDseAttributes;
    bool m_hideNamingContexts{false};
    QString m_error;
};
