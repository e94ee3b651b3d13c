/*
 * Runs a throwaway slapd for tests, with every file kept in a temporary folder. start() makes a CA
 * and a server certificate with openssl, writes slapd.conf and loads the fixed directory plus any
 * extra LDIF with slapadd, then picks two free ports and launches slapd on plain LDAP and LDAPS,
 * retrying with new ports. Every external program goes through run(), which leaves its message in
 * m_error on failure. The tool helpers bind as the administrator. suspend() and resume() freeze
 * and thaw the live process with SIGSTOP and SIGCONT, and stop() also ends a frozen one.
 */
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

#include "SlapdServer.h"

#include "FreePort.h"

namespace
{

// slapd.conf refers to schema files and the back_mdb module at these fixed places.
const auto SchemaDirectory = QStringLiteral("/etc/ldap/schema");
const auto ModuleDirectory = QStringLiteral("/usr/lib/ldap");

// Builds the LDIF that slapadd loads under o=lab: four containers, two rooms below ou=Computers
// and a referral entry, three users whose passwords are the uid plus "-secret", three groups, six
// computers and one computer group per room.
QByteArray directoryLdif()
{
    QByteArray ldif = R"(dn: o=lab
objectClass: organization
o: lab

dn: ou=Users,o=lab
objectClass: organizationalUnit
ou: Users

dn: ou=Groups,o=lab
objectClass: organizationalUnit
ou: Groups

dn: ou=Computers,o=lab
objectClass: organizationalUnit
ou: Computers

dn: ou=ComputerGroups,o=lab
objectClass: organizationalUnit
ou: ComputerGroups

dn: ou=Room1,ou=Computers,o=lab
objectClass: organizationalUnit
ou: Room1

dn: ou=Room2,ou=Computers,o=lab
objectClass: organizationalUnit
ou: Room2

dn: ou=Elsewhere,ou=Computers,o=lab
objectClass: referral
objectClass: extensibleObject
ou: Elsewhere
ref: ldap://127.0.0.1:9/ou=Elsewhere,o=other

)";

    // Each user becomes both inetOrgPerson and posixAccount, so it can be found by either object
    // class; for example, alice gets uidNumber 1001 and the password "alice-secret".
    const QList<QPair<QByteArray, int>> users{{"alice", 1001}, {"bob", 1002}, {"carol", 1003}};
    for (const auto& [uid, number] : users) {
        ldif += "dn: uid=" + uid + ",ou=Users,o=lab\n"
                "objectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                "uid: " + uid + "\ncn: " + uid + "\nsn: " + uid + "\n"
                "uidNumber: " + QByteArray::number(number) + "\ngidNumber: 100\n"
                "homeDirectory: /home/" + uid + "\n"
                "userPassword: " + uid + "-secret\n\n";
    }

    const QList<QPair<QByteArray, QByteArrayList>> groups{
        {"Teachers", {"alice"}}, {"Students", {"bob", "carol"}}, {"Staff", {"alice", "bob"}}};
    // Every member is written twice, as a member DN and as a memberUid; extensibleObject lets the
    // groupOfNames entry carry memberUid as well.
    for (const auto& [name, members] : groups) {
        ldif += "dn: cn=" + name + ",ou=Groups,o=lab\nobjectClass: groupOfNames\nobjectClass: extensibleObject\n"
                "cn: " + name + "\n";
        for (const auto& member : members) {
            ldif += "member: uid=" + member + ",ou=Users,o=lab\nmemberUid: " + member + "\n";
        }
        ldif += "\n";
    }

    const QList<QPair<QByteArray, QByteArray>> computers{
        {"pc01", {}}, {"pc11", "Room1"}, {"pc12", "Room1"}, {"pc13", "Room1"}, {"pc21", "Room2"}, {"pc22", "Room2"}};
    int mac = 1;
    // An empty room puts the computer straight under ou=Computers with no l attribute, as for
    // pc01. The counter gives each computer its own MAC address in hex: pc01 gets
    // 02:00:00:00:00:01 and pc22, the sixth, gets 02:00:00:00:00:06.
    for (const auto& [name, room] : computers) {
        const QByteArray container = room.isEmpty() ? QByteArray() : "ou=" + room + ",";
        ldif += "dn: cn=" + name + "," + container + "ou=Computers,o=lab\n"
                "objectClass: device\nobjectClass: ieee802Device\nobjectClass: extensibleObject\n"
                "cn: " + name + "\nhost: " + name + "\n"
                "macAddress: 02:00:00:00:00:" + QByteArray::number(mac++, 16).rightJustified(2, '0') + "\n";
        if (!room.isEmpty()) {
            ldif += "l: " + room + "\n";
        }
        ldif += "\n";
    }

    // Each member DN is built the same way as the computer's own DN above, so Room1 lists pc11,
    // pc12 and pc13, Room2 lists pc21 and pc22, and pc01 belongs to neither.
    for (const QByteArray room : {"Room1", "Room2"}) {
        ldif += "dn: cn=" + room + ",ou=ComputerGroups,o=lab\nobjectClass: groupOfNames\ncn: " + room + "\n";
        for (const auto& [name, computerRoom] : computers) {
            if (computerRoom == room) {
                ldif += "member: cn=" + name + ",ou=" + room + ",ou=Computers,o=lab\n";
            }
        }
        ldif += "\n";
    }

    return ldif;
}

}

// Ends slapd so that it does not outlive the object or its temporary folder.
SlapdServer::~SlapdServer()
{
    stop();
}

QString SlapdServer::path(const QString& name) const
{
    return m_dir.filePath(name);
}

QString SlapdServer::ldapUrl() const
{
    return QStringLiteral("ldap://127.0.0.1:%1").arg(m_ldapPort);
}

QString SlapdServer::ldapsUrl() const
{
    return QStringLiteral("ldaps://127.0.0.1:%1").arg(m_ldapsPort);
}

// The CA that signed the server certificate, which clients need in order to check the LDAPS
// server.
QString SlapdServer::caCertificateFile() const
{
    return path(QStringLiteral("ca.crt"));
}

// Writes input to the program and closes its standard input, because slapadd and the LDAP tools
// read LDIF until end of file. The program gets 10 s to start and 60 s to finish, and is killed
// after that. Standard output goes to output even on failure, and a failure's message holds the
// command line, the exit code and stderr followed by stdout.
bool SlapdServer::run(const QString& program, const QStringList& arguments, const QByteArray& input,
                      QByteArray* output)
{
    QProcess process;
    // The client tools must not pick up a developer's or the machine's defaults beyond the system file.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LDAPNOINIT"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        m_error = QStringLiteral("%1 could not be started").arg(program);
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        m_error = QStringLiteral("%1 did not finish").arg(program);
        return false;
    }
    const auto out = process.readAllStandardOutput();
    if (output) {
        *output = out;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 %2 failed (%3): %4")
                      .arg(program, arguments.join(QLatin1Char(' ')))
                      .arg(process.exitCode())
                      .arg(QString::fromUtf8(process.readAllStandardError() + out));
        return false;
    }
    return true;
}

bool SlapdServer::makeCertificates()
{
    QFile extensions(path(QStringLiteral("server.ext")));
    if (!extensions.open(QFile::WriteOnly) ||
        extensions.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") < 0) {
        m_error = QStringLiteral("cannot write the certificate extensions");
        return false;
    }
    extensions.close();

    const auto openssl = QStringLiteral("openssl");
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    return run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                            QStringList{QStringLiteral("-keyout"), path(QStringLiteral("ca.key")),
                                        QStringLiteral("-out"), path(QStringLiteral("ca.crt")), QStringLiteral("-days"),
                                        QStringLiteral("2"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=Corlan test CA")}) &&
           run(openssl, QStringList{QStringLiteral("req")} + ecKey +
                            QStringList{QStringLiteral("-keyout"), path(QStringLiteral("server.key")),
                                        QStringLiteral("-out"), path(QStringLiteral("server.csr")),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
           run(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                         path(QStringLiteral("server.csr")), QStringLiteral("-CA"), path(QStringLiteral("ca.crt")),
                         QStringLiteral("-CAkey"), path(QStringLiteral("ca.key")), QStringLiteral("-CAcreateserial"),
                         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                         path(QStringLiteral("server.ext")), QStringLiteral("-out"), path(QStringLiteral("server.crt"))});
}

// Builds slapd.conf in this order: schemas, files and the module, the size limit, the root entry,
// TLS, then the database and its access rules.
bool SlapdServer::writeConfiguration()
{
    QString config;
    for (const auto* schema : {"core", "cosine", "inetorgperson", "nis"}) {
        config += QStringLiteral("include %1/%2.schema\n").arg(SchemaDirectory, QLatin1String(schema));
    }
    config += QStringLiteral("pidfile %1\nargsfile %2\nmodulepath %3\nmoduleload back_mdb\n")
                  .arg(path(QStringLiteral("slapd.pid")), path(QStringLiteral("slapd.args")), ModuleDirectory);
    // No sizelimit line at all when m_sizeLimit is 0 or less. The modes differ only in
    // size.prtotal, the limit on paged searches: with 5 and Unlimited the line reads "sizelimit
    // size.soft=5 size.hard=5 size.prtotal=unlimited", so paged searches may return more than five
    // entries in total.
    if (m_sizeLimit > 0) {
        switch (m_paging) {
        case Paging::WithinLimit:
            config += QStringLiteral("sizelimit %1\n").arg(m_sizeLimit);
            break;
        case Paging::Unlimited:
            config += QStringLiteral("sizelimit size.soft=%1 size.hard=%1 size.prtotal=unlimited\n").arg(m_sizeLimit);
            break;
        case Paging::Refused:
            config += QStringLiteral("sizelimit size.soft=%1 size.hard=%1 size.prtotal=disabled\n").arg(m_sizeLimit);
            break;
        }
    }
    if (!m_rootDseAttributes.isEmpty()) {
        QFile rootDse(path(QStringLiteral("rootdse.ldif")));
        // The file is one LDIF record for the empty DN, and the caller's attribute lines follow
        // its "dn:" line.
        if (!rootDse.open(QFile::WriteOnly) || rootDse.write("dn:\n" + m_rootDseAttributes + "\n") < 0) {
            m_error = QStringLiteral("cannot write the root entry's attributes");
            return false;
        }
        config += QStringLiteral("rootDSE %1\n").arg(rootDse.fileName());
    }
    if (m_hideNamingContexts) {
        // Before the database: rules of the root entry, which no database holds.
        config += QStringLiteral("access to dn.base=\"\" attrs=namingContexts by * none\n"
                                 "access to dn.base=\"\" by * read\n");
    }
    config += QStringLiteral("TLSCACertificateFile %1\nTLSCertificateFile %2\nTLSCertificateKeyFile %3\n")
                  .arg(caCertificateFile(), path(QStringLiteral("server.crt")), path(QStringLiteral("server.key")));
    // maxsize caps the mdb map at 16 MiB. rootdn and rootpw give the administrator the rights that
    // runTool() binds with.
    config += QStringLiteral("database mdb\nmaxsize 16777216\nsuffix \"%1\"\nrootdn \"%2\"\nrootpw %3\ndirectory %4\n")
                  .arg(baseDn(), adminDn(), adminPassword(), path(QStringLiteral("db")));
    // Password hashes can be changed only by their owner, can be used by anonymous clients only to
    // bind, and can be read by no one. Every other attribute can be read by anyone, anonymous
    // clients included.
    config += QStringLiteral("access to attrs=userPassword by self write by anonymous auth by * none\n"
                             "access to * by * read\n");

    QFile file(path(QStringLiteral("slapd.conf")));
    // The database folder has to exist before slapadd writes into it.
    if (!QDir().mkpath(path(QStringLiteral("db"))) || !file.open(QFile::WriteOnly) || file.write(config.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the slapd configuration");
        return false;
    }
    file.close();

    // Loads the directory offline, before slapd runs. m_extraLdif comes after the fixed tree, so
    // its entries can sit below the tree's containers.
    return run(QStringLiteral("/usr/sbin/slapadd"),
               {QStringLiteral("-f"), path(QStringLiteral("slapd.conf")), QStringLiteral("-b"), baseDn()},
               directoryLdif() + m_extraLdif);
}

// Standard error goes to the test's own, while standard output is thrown away. -h makes slapd
// listen on both URLs.
bool SlapdServer::launch()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    // In the foreground (-d), so the pid is slapd's own and it ends with the test.
    m_process.start(QStringLiteral("/usr/sbin/slapd"),
                    {QStringLiteral("-f"), path(QStringLiteral("slapd.conf")), QStringLiteral("-h"),
                     QStringLiteral("%1/ %2/").arg(ldapUrl(), ldapsUrl()), QStringLiteral("-d"), QStringLiteral("0")});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("slapd could not be started");
        return false;
    }

    // Ready once both ports take connections; a loaded two-core machine may take long.
    QDeadlineTimer deadline(120000);
    // Each round first checks that slapd is still running, then tries both ports. Up to 120 s of
    // rounds are tried, with 50 ms between them.
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running) {
            m_error = QStringLiteral("slapd ended at start (exit code %1)").arg(m_process.exitCode());
            return false;
        }
        bool ready = true;
        for (const int port : {m_ldapPort, m_ldapsPort}) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(port));
            // The && skips the second connection once the first has failed, so a round waits at
            // most 1 s for each port.
            ready = ready && socket.waitForConnected(1000);
        }
        if (ready) {
            return true;
        }
        QThread::msleep(50);
    }
    m_error = QStringLiteral("slapd did not open its ports");
    // A slapd that never opened its ports is ended, so the next attempt in start() starts without
    // it.
    stop();
    return false;
}

// Certificates, configuration and database are made only once; only the launch is repeated, with a
// new pair of ports each time, up to five attempts. Two ports that are equal, or either one 0 or
// less, count as a failed attempt.
bool SlapdServer::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!makeCertificates() || !writeConfiguration()) {
        return false;
    }
    // A port picked as free can be taken by someone else before slapd binds it: try new ones.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_ldapPort = FreePort::freePort();
        m_ldapsPort = FreePort::freePort();
        if (m_ldapPort > 0 && m_ldapsPort > 0 && m_ldapPort != m_ldapsPort && launch()) {
            return true;
        }
    }
    return false;
}

// SIGCONT comes first, because a slapd frozen by suspend() would not act on SIGTERM. If slapd has
// not ended after 15 s it is killed, and that kill gets 5 s.
void SlapdServer::stop()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    const auto pid = m_process.processId();
    if (pid > 0) {
        ::kill(pid_t(pid), SIGCONT);
        ::kill(pid_t(pid), SIGTERM);
    }
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

// The ports and the database stay as they were, since launch() reuses m_ldapPort and m_ldapsPort.
// Twenty attempts 250 ms apart give the old sockets time to go.
bool SlapdServer::restart()
{
    stop();
    // The listening sockets of the old process may take a moment to go.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (launch()) {
            return true;
        }
        QThread::msleep(250);
    }
    return false;
}

// Does nothing when slapd is not running. Once the time limit of 10 s has passed, it returns
// without any report, even if some threads have not stopped.
void SlapdServer::suspend()
{
    if (!isRunning()) {
        return;
    }
    const auto pid = m_process.processId();
    ::kill(pid_t(pid), SIGSTOP);

    // The signal is only queued: wait until every thread has really stopped (state "T").
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        bool allStopped = true;
        // Threads whose stat file cannot be opened, such as ones that have just ended, are left
        // out.
        for (const auto& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
            if (!stat.open(QFile::ReadOnly)) {
                continue;
            }
            const auto content = stat.readAll();
            // The state follows the parenthesised command name.
            const auto state = content.mid(content.lastIndexOf(')') + 2, 1);
            allStopped = allStopped && (state == "T" || state == "t");
        }
        if (allStopped) {
            return;
        }
        QThread::msleep(10);
    }
}

void SlapdServer::resume()
{
    // Continues the process only when it is running.
    if (isRunning()) {
        ::kill(pid_t(m_process.processId()), SIGCONT);
    }
}

bool SlapdServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

// Binds with a simple bind (-x) as the administrator over plain LDAP, ahead of the caller's
// arguments. The output is kept even when the tool fails, and then m_error says why.
SlapdServer::ToolResult SlapdServer::runTool(const QString& tool, const QStringList& arguments, const QByteArray& input)
{
    ToolResult result;
    result.ok = run(tool,
                    QStringList{QStringLiteral("-x"), QStringLiteral("-H"), ldapUrl(), QStringLiteral("-D"), adminDn(),
                                QStringLiteral("-w"), adminPassword()} +
                        arguments,
                    input, &result.output);
    return result;
}

// Scope is passed to ldapsearch's -s as it is, so it takes "base", "one", "sub" or "children".
// Pages hold 250 entries each, and noprompt fetches them all without stopping.
QStringList SlapdServer::searchDns(const QString& base, const QString& filter, const QString& scope)
{
    // Unwrapped lines (-o ldif-wrap=no), DNs only ("1.1" asks for no attributes). Searches below
    // an entry ask for pages, as the LDAP client does: slapd hands out a paged answer in another
    // order than a plain one.
    QStringList arguments{QStringLiteral("-LLL"), QStringLiteral("-o"), QStringLiteral("ldif-wrap=no"),
                          QStringLiteral("-b"), base, QStringLiteral("-s"), scope};
    if (scope != QLatin1String("base")) {
        arguments += {QStringLiteral("-E"), QStringLiteral("pr=250/noprompt")};
    }
    const auto result = runTool(QStringLiteral("ldapsearch"), arguments + QStringList{filter, QStringLiteral("1.1")});
    QStringList dns;
    for (const auto& line : result.output.split('\n')) {
        if (line.startsWith("dn: ")) {
            dns.append(QString::fromUtf8(line.mid(4)));
        } else if (line.startsWith("dn:: ")) {
            dns.append(QString::fromUtf8(QByteArray::fromBase64(line.mid(5))));
        }
    }
    return dns;
}

// -r also deletes every entry below each DN given.
bool SlapdServer::deleteEntries(const QStringList& dns)
{
    return runTool(QStringLiteral("ldapdelete"), QStringList{QStringLiteral("-r")} + dns).ok;
}

// ldapadd reads the LDIF from standard input, which run() closes after writing it.
bool SlapdServer::addLdif(const QByteArray& ldif)
{
    return runTool(QStringLiteral("ldapadd"), {}, ldif).ok;
}
