#pragma once

#include <QByteArray>

#include "X25519KeyPair.h"

struct srtp_ctx_t_;

// The broadcast's cryptography: the key agreement of the control channel's handshake, the
// derivation and wrap of the media master key for each viewer, random bytes, and the SRTP sessions
// that protect every media and feedback packet. An empty result means failure.
namespace LbxDemoCrypto
{

// HKDF info of the wrap key; server and client must use the same 16 bytes.
constexpr char KeyDerivationLabel[] = "Labrix-Demo-Wrap";
static_assert(sizeof(KeyDerivationLabel) == 16 + 1, "the wrap-key label is 16 bytes");

// The SRTP master key and salt of libsrtp's default profile.
constexpr int MasterKeySize = 30;
constexpr int PublicKeySize = crypto::X25519KeyPair::KeySize;
constexpr int WrapKeySize = 32;
constexpr int SealOverhead = 12 + 16;

using KeyPair = crypto::X25519KeyPair;

// A fresh X25519 key pair; null on failure.
KeyPair generateKeyPair();
// The raw 32-byte public key; empty for a null pair.
QByteArray publicKey(const KeyPair& keyPair);
// The raw shared secret; empty for a null pair or a peer key that is not exactly 32 bytes.
QByteArray sharedSecret(const KeyPair& keyPair, const QByteArray& peerPublicKey);

// HKDF-SHA-256 (RFC 5869); an empty salt stands for 32 zero bytes. Empty when length < 1 or
// beyond what HKDF-SHA-256 can give (255 blocks).
QByteArray hkdf(const QByteArray& inputKeyMaterial, const QByteArray& salt, const QByteArray& info, int length);
QByteArray deriveWrapKey(const QByteArray& sharedSecret, const QByteArray& salt);

QByteArray randomBytes(int count);

// AES-256-GCM: the blob is the 12-byte IV, the cipher text and the 16-byte tag.
QByteArray seal(const QByteArray& key, const QByteArray& plainText, const QByteArray& additionalData);
QByteArray open(const QByteArray& key, const QByteArray& sealed, const QByteArray& additionalData);

// One libsrtp session over the media master key, for any SSRC of its direction. The packet
// operations work in place; on any failure they return false and leave the packet as it was.
// A session is used from one thread at a time.
class Srtp
{
public:
    enum class Direction {
        Outbound = 0,
        Inbound = 1
    };

    // The largest trailers libsrtp may append (tag and MKI; SRTCP adds its 4-byte index).
    static constexpr int MaxRtpTrailer = 144;
    static constexpr int MaxRtcpTrailer = 148;

    Srtp(const QByteArray& masterKey, Direction direction);
    ~Srtp();

    Srtp(const Srtp&) = delete;
    Srtp& operator=(const Srtp&) = delete;

    bool isValid() const { return m_session != nullptr; }

    bool protect(QByteArray& packet);
    bool unprotect(QByteArray& packet);
    bool protectRtcp(QByteArray& packet);
    bool unprotectRtcp(QByteArray& packet);

private:
    srtp_ctx_t_* m_session = nullptr;
};

}
