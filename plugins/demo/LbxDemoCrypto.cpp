/*
 * Implements the broadcast's cryptography on top of a few libraries. X25519 agreement is delegated
 * to the key pair type, HKDF-SHA-256 is built from Qt's HMAC, AES-GCM sealing is delegated to
 * crypto::AesGcm, and the Srtp class wraps libsrtp. The handshake functions chain: sharedSecret
 * feeds deriveWrapKey, whose 32-byte output is the only key size seal and open accept. An Srtp
 * constructor initialises libsrtp once per process before it creates its session. All four packet
 * operations go through one transform helper, which grows the packet for libsrtp's trailer and
 * puts back the old length when libsrtp refuses.
 */
#include <mutex>

#include <QMessageAuthenticationCode>

#include <srtp2/srtp.h>

#include "AesGcm.h"
#include "CorlanCore.h"
#include "LbxDemoCrypto.h"
#include "Random.h"

namespace LbxDemoCrypto
{

KeyPair generateKeyPair()
{
    return KeyPair::generate();
}

QByteArray publicKey(const KeyPair& keyPair)
{
    return keyPair.publicKey();
}

QByteArray sharedSecret(const KeyPair& keyPair, const QByteArray& peerPublicKey)
{
    // A peer key of any size other than PublicKeySize yields an empty secret, which callers read
    // as failure.
    if (peerPublicKey.size() != PublicKeySize) {
        return {};
    }
    return keyPair.sharedSecret(peerPublicKey);
}

QByteArray hkdf(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info, int length)
{
    constexpr int HashSize = 32;
    // The counter below is one byte, so at most 255 blocks of 32 bytes can be numbered, which caps
    // length at 8160.
    if (length < 1 || length > 255 * HashSize) {
        return {};
    }

    // Extract step: the pseudo-random key is HMAC-SHA-256 keyed with the salt over the input key
    // material, and an empty salt is replaced by 32 zero bytes.
    const auto prk = QMessageAuthenticationCode::hash(inputKeyMaterial, salt.isEmpty() ? QByteArray(HashSize, 0) : salt,
                                                      QCryptographicHash::Sha256);
    QByteArray output;
    // The last block can overshoot length by up to one hash size before the truncate below, hence
    // the extra room.
    output.reserve(length + HashSize);
    QByteArray block;
    // Expand step: block i is HMAC(prk, previous block | info | i), and the first block starts
    // from an empty previous block. For length 40, blocks 1 and 2 give 64 bytes, which are cut to
    // 40.
    for (int i = 1; output.size() < length; ++i) {
        QMessageAuthenticationCode mac(QCryptographicHash::Sha256, prk);
        mac.addData(block);
        mac.addData(info);
        // i never exceeds 255 because of the check above, so the counter fits one byte.
        const char counter = char(i);
        mac.addData(&counter, 1);
        block = mac.result();
        output += block;
    }
    output.truncate(length);
    return output;
}

QByteArray deriveWrapKey(const QByteArray& sharedSecret, const QByteArray& salt)
{
    // The size minus one drops the string terminator, so exactly the 16 label bytes go in as info.
    return hkdf(sharedSecret, salt, QByteArray(KeyDerivationLabel, int(sizeof(KeyDerivationLabel)) - 1), WrapKeySize);
}

QByteArray randomBytes(int count)
{
    auto bytes = crypto::Random::bytes(count);
    // Failure is only logged; the empty array goes back to the caller as the failure signal.
    if (bytes.isEmpty()) {
        vCritical() << "RAND_bytes failed";
    }
    return bytes;
}

QByteArray seal(const QByteArray& key, const QByteArray& plainText, const QByteArray& additionalData)
{
    if (key.size() != WrapKeySize) {
        return {};
    }
    return crypto::AesGcm::seal(key, plainText, additionalData);
}

QByteArray open(const QByteArray& key, const QByteArray& sealed, const QByteArray& additionalData)
{
    // A blob shorter than IV plus tag (28 bytes) cannot be valid and is refused before any
    // decryption.
    if (key.size() != WrapKeySize || sealed.size() < SealOverhead) {
        return {};
    }
    bool ok = false;
    auto plainText = crypto::AesGcm::open(key, sealed, additionalData, &ok);
    return ok ? plainText : QByteArray();
}


namespace
{

// libsrtp asks for one initialisation per process before its first session.
void initSrtpOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (srtp_init() != srtp_err_status_ok) {
            vCritical() << "srtp_init failed";
        }
    });
}

// The packet lengths libsrtp reads and writes are ints; anything near that is no packet of ours.
constexpr int MaxPacketSize = 16 * 1024 * 1024;

using SrtpOperation = srtp_err_status_t (*)(srtp_t, void*, int*);

bool transform(srtp_t session, QByteArray& packet, int minimumSize, int trailer, SrtpOperation operation)
{
    // minimumSize is the fixed header: 12 bytes for RTP and 8 for RTCP, as the callers below pass.
    if (session == nullptr || packet.size() < minimumSize || packet.size() > MaxPacketSize) {
        return false;
    }
    const auto originalSize = int(packet.size());
    // libsrtp checks authentication and replay before it decrypts, so a refused packet keeps its
    // bytes and only needs its old length back.
    packet.resize(originalSize + trailer);
    // libsrtp gets the packet's real length and writes back the new one: longer after protect,
    // shorter after unprotect.
    int length = originalSize;
    // A returned length outside 0 to originalSize + trailer is treated as failure, so the truncate
    // below never extends into unwritten bytes.
    if (operation(session, packet.data(), &length) != srtp_err_status_ok || length < 0 ||
        length > originalSize + trailer) {
        packet.truncate(originalSize);
        return false;
    }
    packet.truncate(length);
    return true;
}

}


Srtp::Srtp(const QByteArray& masterKey, Direction direction)
{
    // Must precede srtp_create; call_once makes repeated constructions cheap.
    initSrtpOnce();

    // On a wrong key size m_session stays null, isValid is false, and every packet operation
    // returns false.
    if (masterKey.size() != MasterKeySize) {
        vCritical() << "invalid SRTP master key size" << masterKey.size();
        return;
    }

    // libsrtp copies the key into its session; the policy's copy is wiped here.
    QByteArray key(masterKey.constData(), masterKey.size());

    srtp_policy_t policy;
    // Zeroing leaves every policy field not set below at zero.
    memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // A wildcard SSRC lets one session serve every stream of its direction without adding a stream
    // per SSRC.
    policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = reinterpret_cast<unsigned char*>(key.data());
    // Replay window of 1024 packets.
    policy.window_size = 1024;
    // Lets the outbound side protect a packet with an already used sequence number again.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;

    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        vCritical() << "srtp_create failed";
        // A failed create leaves the session null, with the same effect as a bad key size.
        session = nullptr;
    }
    m_session = session;

    // srtp_create has already taken the key, so the local copy can be wiped.
    memset(key.data(), 0, size_t(key.size()));
}

Srtp::~Srtp()
{
    // The session is null when the constructor failed, and then there is nothing to free.
    if (m_session) {
        srtp_dealloc(m_session);
    }
}

bool Srtp::protect(QByteArray& packet)
{
    // Protect gets trailer room; the unprotect variants pass 0 because they only shrink the
    // packet.
    return transform(m_session, packet, 12, MaxRtpTrailer, srtp_protect);
}

bool Srtp::unprotect(QByteArray& packet)
{
    return transform(m_session, packet, 12, 0, srtp_unprotect);
}

bool Srtp::protectRtcp(QByteArray& packet)
{
    return transform(m_session, packet, 8, MaxRtcpTrailer, srtp_protect_rtcp);
}

bool Srtp::unprotectRtcp(QByteArray& packet)
{
    return transform(m_session, packet, 8, 0, srtp_unprotect_rtcp);
}

}
