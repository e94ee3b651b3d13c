#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonObject>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include "CorlanCoreExport.h"

class QHostAddress;

// Pairing of a teacher's computer with the students' computers: the teacher's master finds the
// students' computers, shows a short code and sends each chosen computer an invitation carrying its
// public key and a proof made from that code; the student types the code and the computer then
// trusts the teacher's key. Static functions only: the messages, codes and proofs, and the keys on
// both sides.
class CORLAN_CORE_EXPORT LbxPairing
{
    Q_DECLARE_TR_FUNCTIONS(LbxPairing)
public:
    LbxPairing() = delete;

    static constexpr quint16 DiscoveryPort = 21590;
    // The agent of a session listens on this port plus the session's id.
    static constexpr quint16 InvitationBasePort = 21590;
    // Anything longer is not read as a message at all.
    static constexpr int MaximumMessageSize = 65536;
    static constexpr int MaximumKeyNameLength = 64;

    // One student computer as it answers a "discover".
    struct Peer
    {
        QString host;
        QString os;
        QString user;
        QString ver;
        QString mac;
        // Not sent: the receiver fills in where the answer came from.
        QString address;
        int port = 0;
        bool paired = false;
        bool inv = true;
    };

    struct Invite
    {
        QString name;
        QString teacher;
        QString thost;
        QByteArray pem;
        QByteArray salt;
        QByteArray proof;
    };

    enum Result {
        Pending = 0,
        Connected = 1,
        Declined = 2,
        Expired = 3,
        WrongCode = 4,
        Busy = 5,
        InvitationsDisabled = 6,
        NobodyLoggedOn = 7,
        KeyConflict = 8,
        InvalidInvitation = 9,
        AlreadyPaired = 10,
        Blocked = 11,
        Failed = 12
    };

    // One line each: compact JSON and a line feed.
    static QByteArray encodeDiscover(const QString& fingerprint);
    static QByteArray encodeHere(const Peer& peer);
    static QByteArray encodeInvite(const Invite& invite);
    static QByteArray encodeResult(Result result);

    // False for anything that is not a valid message of the type. decodeDiscover leaves the
    // fingerprint untouched then; the records of decodeHere and decodeInvite hold what was read
    // even on false and must not be used.
    static bool decodeDiscover(const QByteArray& data, QString* fingerprint);
    static bool decodeHere(const QByteArray& data, Peer* peer);
    static bool decodeInvite(const QByteArray& data, Invite* invite);
    // Failed for anything that is not a "result" with a known value.
    static Result decodeResult(const QByteArray& data);

    static QString resultText(Result result);

    // Four decimal digits from the secure random source.
    static QString newCode();
    // 16 bytes from the secure random source.
    static QByteArray newSalt();
    // What an invitation carries to show that its sender knows the code. The argument order is the
    // same on both sides; blanks around the code and the PEM text do not count, the salt is taken
    // as it is.
    static QByteArray proof(const QString& code, const QByteArray& salt, const QByteArray& pem);
    // XXXX-XXXX-XXXX-XXXX, as users compare it on both screens.
    static QString fingerprint(const QByteArray& pem);

    // The key name in the core's credentials; empty while none is loaded.
    static QString teacherKeyName();
    // The public half of the key in the core's credentials, PEM; empty while none is loaded.
    static QByteArray teacherPublicKeyPem();

    // Makes sure the core's credentials hold a teacher key: the one already loaded, else the key
    // named by CORLAN_AUTH_KEY_NAME, else the first loadable key below the private-key folder.
    // Shows nothing to the user.
    static bool loadTeacherKey();
    // Loads the teacher key or creates a new pair named after the user and the computer. The
    // public half goes to the user's own key folder in a program without administrator rights.
    // Takes seconds when it creates a key.
    static bool ensureTeacherKey(QString* error = nullptr);
    // "lb-<login name without domain>-<host name>" made into a valid key name.
    static QString teacherKeyNameFor(const QString& loginName, const QString& hostName);

    static bool invitesAllowed();
    // Whether a public key with this fingerprint is installed; never for an empty fingerprint.
    static bool isTrusted(const QString& fingerprint);
    // Whether any public key is installed below the public-key folder, paired or imported: each one
    // is a teacher key this computer trusts.
    static bool hasTrustedKeys();
    // Installs the invited teacher's public key under its name, with a note of where it came from.
    // Never replaces an installed key.
    static Result storeTrustedKey(const Invite& invite, const QString& address);
    // The note stored with a paired key; empty when there is none or it is unreadable.
    static QJsonObject keyMeta(const QString& name);

    // What a "here" tells of this computer besides the session: its host name, its operating system
    // and its network interfaces. Looking them up costs system calls and file reads; a caller that
    // answers many askers may keep them for a while.
    struct LocalFacts
    {
        QString host;
        QString os;
        QList<QNetworkInterface> interfaces;
    };
    static LocalFacts localFacts();

    // This computer as it answers a "discover" from the asker; user, address and paired are left to
    // the caller.
    static Peer localPeer(const QHostAddress& asker, int port);
    static Peer localPeer(const QHostAddress& asker, int port, const LocalFacts& facts);
    // Whether the text names this computer, by name or address; nothing is looked up.
    static bool isLocalHost(const QString& host);
};
