/*
 * Exercises the broadcast's cryptographic helpers: HKDF against fixed vectors and its length
 * limits, sealing and opening a master key under a 32-byte key bound to a token, key agreement
 * with 32-byte public keys, and SRTP and SRTCP protection. masterKeyHandOver chains the helpers
 * the way a handshake does: agree a secret, derive a wrap key from it and the token, seal the
 * master key on one side and open it on the other. Failures show as empty results or false, and
 * the SRTP tests check that refused packets keep their bytes.
 */
#include <QtTest>

#include "LbxDemoCrypto.h"
#include "LbxDemoRtp.h"
#include "TestEnvironment.h"

// Key agreement, key derivation and wrap, and the SRTP sessions of the broadcast.
class BroadcastCryptoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hkdfVectors_data()
    {
        // The columns are HKDF's inputs, input key material, salt and info, followed by the
        // expected output.
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");

        // RFC 5869, appendix A, test cases 1 to 3.
        QTest::newRow("rfc5869-1")
            << QByteArray(22, 0x0b) << range(0x00, 13) << range(0xf0, 10)
            << QByteArray::fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        QTest::newRow("rfc5869-2")
            << range(0x00, 80) << range(0x60, 80) << range(0xb0, 80)
            << QByteArray::fromHex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                                   "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                                   "cc30c58179ec3e87c14c01d5c1f3434f1d87");
        QTest::newRow("rfc5869-3")
            << QByteArray(22, 0x0b) << QByteArray() << QByteArray()
            << QByteArray::fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
        // 40 bytes: all of T(1) and the first 8 bytes of T(2).
        QTest::newRow("40 bytes, empty salt")
            << QByteArray("broadcast secret") << QByteArray() << QByteArray("Labrix-Demo-Wrap")
            << QByteArray::fromHex("55d5a814624061a6bab7ffd045ae341ddff339d3fb7a41f6642844a44980ddc0dba022fc43967b00");
    }

    void hkdfVectors()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // Comparing hex strings makes a mismatch print readably.
        QCOMPARE(LbxDemoCrypto::hkdf(ikm, salt, info, int(okm.size())).toHex(), okm.toHex());
        // A shorter output is a prefix of a longer one.
        QCOMPARE(LbxDemoCrypto::hkdf(ikm, salt, info, 32), okm.left(32));
    }

    void hkdfEdges()
    {
        const QByteArray ikm("input key material");
        // An empty salt must behave like 32 zero bytes. Lengths of 0 or below give empty output.
        // 255 x 32 = 8160 bytes is the largest output, and one more byte yields empty rather than
        // a truncated result.
        QCOMPARE(LbxDemoCrypto::hkdf(ikm, {}, "info", 40), LbxDemoCrypto::hkdf(ikm, QByteArray(32, 0), "info", 40));
        QVERIFY(LbxDemoCrypto::hkdf(ikm, {}, "info", 0).isEmpty());
        QVERIFY(LbxDemoCrypto::hkdf(ikm, {}, "info", -1).isEmpty());
        QCOMPARE(LbxDemoCrypto::hkdf(ikm, {}, "info", 255 * 32).size(), 255 * 32);
        QVERIFY(LbxDemoCrypto::hkdf(ikm, {}, "info", 255 * 32 + 1).isEmpty());

        // sizeof a string literal counts its terminating zero, so the label has 16 characters.
        QCOMPARE(int(sizeof(LbxDemoCrypto::KeyDerivationLabel)) - 1, 16);
        const auto wrapKey = LbxDemoCrypto::deriveWrapKey(ikm, "token");
        QCOMPARE(wrapKey.size(), 32);
        // The wrap key is HKDF of the secret, with the token as salt and the label as info, 32
        // bytes long.
        QCOMPARE(wrapKey, LbxDemoCrypto::hkdf(ikm, "token", LbxDemoCrypto::KeyDerivationLabel, 32));
    }

    void sealAndOpen()
    {
        const auto key = LbxDemoCrypto::randomBytes(32);
        const auto masterKey = LbxDemoCrypto::randomBytes(30);
        QCOMPARE(key.size(), 32);
        QCOMPARE(masterKey.size(), 30);
        const QByteArray token("viewer token");

        const auto blob = LbxDemoCrypto::seal(key, masterKey, token);
        const auto other = LbxDemoCrypto::seal(key, masterKey, token);
        // Sealing a 30-byte key yields 58 bytes, 28 of them overhead. The first 12 bytes differ
        // between two seals of the same inputs, yet both open to the same key.
        QCOMPARE(blob.size(), 58);
        QVERIFY(blob.left(12) != other.left(12));
        QCOMPARE(LbxDemoCrypto::open(key, blob, token), masterKey);
        QCOMPARE(LbxDemoCrypto::open(key, other, token), masterKey);

        // Flips each of the 464 bits in turn, and every flip must make open fail, so no part of
        // the blob goes unchecked.
        for (int bit = 0; bit < blob.size() * 8; ++bit) {
            auto flipped = blob;
            flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(LbxDemoCrypto::open(key, flipped, token).isEmpty(), qPrintable(QString::number(bit)));
        }
        QVERIFY(LbxDemoCrypto::open(LbxDemoCrypto::randomBytes(32), blob, token).isEmpty());
        // The token is bound into the seal: a different or empty token fails even with the right
        // key.
        QVERIFY(LbxDemoCrypto::open(key, blob, "other token").isEmpty());
        QVERIFY(LbxDemoCrypto::open(key, blob, {}).isEmpty());
        // 27 bytes is shorter than the 28 bytes of overhead and 57 is one byte short of the blob;
        // both fail.
        QVERIFY(LbxDemoCrypto::open(key, blob.left(27), token).isEmpty());
        QVERIFY(LbxDemoCrypto::open(key, blob.left(57), token).isEmpty());
        // Keys must be exactly 32 bytes for both seal and open.
        QVERIFY(LbxDemoCrypto::open(key.left(31), blob, token).isEmpty());
        QVERIFY(LbxDemoCrypto::seal(key.left(31), masterKey, token).isEmpty());
        QVERIFY(LbxDemoCrypto::seal(key + 'x', masterKey, token).isEmpty());
    }

    void keyAgreement()
    {
        const auto server = LbxDemoCrypto::generateKeyPair();
        const auto client = LbxDemoCrypto::generateKeyPair();
        QVERIFY(!server.isNull());
        QVERIFY(!client.isNull());
        const auto serverPublic = LbxDemoCrypto::publicKey(server);
        const auto clientPublic = LbxDemoCrypto::publicKey(client);
        // Public keys and the shared secret are 32 bytes, and both sides must arrive at the same
        // secret.
        QCOMPARE(serverPublic.size(), 32);
        QCOMPARE(clientPublic.size(), 32);

        const auto serverSecret = LbxDemoCrypto::sharedSecret(server, clientPublic);
        const auto clientSecret = LbxDemoCrypto::sharedSecret(client, serverPublic);
        QCOMPARE(serverSecret.size(), 32);
        QCOMPARE(serverSecret, clientSecret);

        // Peer keys one byte short or long, and a null key pair, give empty results rather than a
        // secret.
        QVERIFY(LbxDemoCrypto::sharedSecret(server, clientPublic.left(31)).isEmpty());
        QVERIFY(LbxDemoCrypto::sharedSecret(server, clientPublic + 'x').isEmpty());
        QVERIFY(LbxDemoCrypto::sharedSecret({}, clientPublic).isEmpty());
        QVERIFY(LbxDemoCrypto::publicKey({}).isEmpty());
    }

    // One viewer's handshake as the server and the client run it.
    void masterKeyHandOver_data()
    {
        QTest::addColumn<QByteArray>("clientToken");
        QTest::addColumn<bool>("opens");
        QTest::newRow("same token") << QByteArray("the token") << true;
        QTest::newRow("other token") << QByteArray("another token") << false;
    }

    void masterKeyHandOver()
    {
        QFETCH(QByteArray, clientToken);
        QFETCH(bool, opens);
        const QByteArray serverToken("the token");
        const auto masterKey = LbxDemoCrypto::randomBytes(LbxDemoCrypto::MasterKeySize);

        const auto client = LbxDemoCrypto::generateKeyPair();
        // handshake plays the server's key pair; each side combines its own private key with the
        // other's public key.
        const auto handshake = LbxDemoCrypto::generateKeyPair();
        const auto serverSecret = LbxDemoCrypto::sharedSecret(handshake, LbxDemoCrypto::publicKey(client));
        // The token is used twice, as the HKDF salt for the wrap key and as the extra input that
        // seal binds.
        const auto sealed =
            LbxDemoCrypto::seal(LbxDemoCrypto::deriveWrapKey(serverSecret, serverToken), masterKey, serverToken);
        QCOMPARE(sealed.size(), 58);

        const auto clientSecret = LbxDemoCrypto::sharedSecret(client, LbxDemoCrypto::publicKey(handshake));
        const auto opened =
            LbxDemoCrypto::open(LbxDemoCrypto::deriveWrapKey(clientSecret, clientToken), sealed, clientToken);
        // A wrong token must give an empty result, never a wrong key.
        QCOMPARE(opened == masterKey, opens);
        QCOMPARE(opened.isEmpty(), !opens);
    }

    void srtpRoundTripAndReplay()
    {
        const auto masterKey = LbxDemoCrypto::randomBytes(LbxDemoCrypto::MasterKeySize);
        // One master key serves both sessions; Direction decides whether a session protects or
        // unprotects.
        LbxDemoCrypto::Srtp outbound(masterKey, LbxDemoCrypto::Srtp::Direction::Outbound);
        LbxDemoCrypto::Srtp inbound(masterKey, LbxDemoCrypto::Srtp::Direction::Inbound);
        QVERIFY(outbound.isValid());
        QVERIFY(inbound.isValid());

        LbxDemoRtp::RtpHeader header;
        header.payloadType = LbxDemoRtp::PayloadVp8;
        header.marker = true;
        header.sequence = 4711;
        header.timestamp = 90000;
        header.ssrc = 0x12345679;
        const auto plain = LbxDemoRtp::buildRtpPacket(header, QByteArray(1200, 'v'));

        auto packet = plain;
        QVERIFY(outbound.protect(packet));
        // protect appends 10 bytes and encrypts everything after the 12-byte RTP header, which
        // stays readable.
        QCOMPARE(packet.size(), plain.size() + 10);
        QVERIFY(packet.mid(12) != plain.mid(12));
        const auto protectedPacket = packet;

        QVERIFY(inbound.unprotect(packet));
        QCOMPARE(packet, plain);
        auto replayed = protectedPacket;
        // Unprotecting the same packet a second time fails and leaves the refused packet as it
        // was.
        QVERIFY(!inbound.unprotect(replayed));
        QCOMPARE(replayed, protectedPacket);

        header.sequence = 4712;
        auto next = LbxDemoRtp::buildRtpPacket(header, QByteArray(100, 'w'));
        QVERIFY(outbound.protect(next));
        auto tampered = next;
        // Byte 20 lies in the payload. Its refusal must not mark sequence 4712 as seen, because
        // the genuine packet is accepted afterwards.
        tampered[20] = char(tampered[20] ^ 1);
        QVERIFY(!inbound.unprotect(tampered));
        QVERIFY(inbound.unprotect(next));

        // Another key is refused.
        LbxDemoCrypto::Srtp stranger(LbxDemoCrypto::randomBytes(30), LbxDemoCrypto::Srtp::Direction::Inbound);
        header.sequence = 4713;
        auto foreign = LbxDemoRtp::buildRtpPacket(header, QByteArray(10, 'x'));
        QVERIFY(outbound.protect(foreign));
        QVERIFY(!stranger.unprotect(foreign));

        // Feedback the other way, as SRTCP.
        LbxDemoCrypto::Srtp viewerOutbound(masterKey, LbxDemoCrypto::Srtp::Direction::Outbound);
        LbxDemoCrypto::Srtp serverInbound(masterKey, LbxDemoCrypto::Srtp::Direction::Inbound);
        const auto pli = LbxDemoRtp::buildPli(0x2223, 0x12345679);
        auto rtcp = pli;
        QVERIFY(viewerOutbound.protectRtcp(rtcp));
        // SRTCP adds 4 bytes on top of the 10-byte tag, so a PLI grows by 14.
        QCOMPARE(rtcp.size(), pli.size() + 4 + 10);
        const auto protectedRtcp = rtcp;
        QVERIFY(serverInbound.unprotectRtcp(rtcp));
        QCOMPARE(rtcp, pli);
        rtcp = protectedRtcp;
        // Replaying the protected RTCP fails and leaves it unchanged, as it does for RTP.
        QVERIFY(!serverInbound.unprotectRtcp(rtcp));
        QCOMPARE(rtcp, protectedRtcp);

        // Nothing shorter than a header reaches the library.
        QByteArray tiny("\x80\x60\x00", 3);
        QVERIFY(!outbound.protect(tiny));
        QVERIFY(!inbound.unprotect(tiny));
        QVERIFY(!serverInbound.unprotectRtcp(tiny));
        QCOMPARE(tiny, QByteArray("\x80\x60\x00", 3));
    }

    void srtpWrongKeySize_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("29") << 29;
        QTest::newRow("31") << 31;
        QTest::newRow("0") << 0;
    }

    void srtpWrongKeySize()
    {
        QFETCH(int, size);
        // The anchored pattern requires the size at the end of the critical message, so each row
        // checks its own value; the test fails if no such message is logged.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("invalid SRTP master key size %1$").arg(size)));
        LbxDemoCrypto::Srtp session(QByteArray(size, 'k'), LbxDemoCrypto::Srtp::Direction::Outbound);
        QVERIFY(!session.isValid());

        LbxDemoRtp::RtpHeader header;
        header.ssrc = 1;
        const auto plain = LbxDemoRtp::buildRtpPacket(header, QByteArray(50, 'p'));
        const auto rtcp = LbxDemoRtp::buildPli(1, 3);
        auto packet = plain;
        // An invalid session refuses all four operations and leaves each packet byte for byte as
        // it was.
        QVERIFY(!session.protect(packet));
        QCOMPARE(packet, plain);
        QVERIFY(!session.unprotect(packet));
        QCOMPARE(packet, plain);
        packet = rtcp;
        QVERIFY(!session.protectRtcp(packet));
        QCOMPARE(packet, rtcp);
        QVERIFY(!session.unprotectRtcp(packet));
        QCOMPARE(packet, rtcp);
    }

    void secretsStayOutOfTheLog()
    {
        // The key bytes are printable here, so a log line holding them would be found.
        const QByteArray key("SECRETKEYSECRETKEYSECRETKEY12");
        // The key is 29 bytes, one short of the 30 required, so construction fails and logs a
        // message.
        QStringList lines;
        // qInstallMessageHandler takes a plain function, so the lambda cannot capture anything and
        // reaches the list through a static pointer.
        static QStringList* sink = nullptr;
        sink = &lines;
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            sink->append(text);
        });
        LbxDemoCrypto::Srtp session(key, LbxDemoCrypto::Srtp::Direction::Inbound);
        // The previous handler is restored before any check, so failing checks log normally.
        qInstallMessageHandler(previous);
        QVERIFY(!session.isValid());
        // At least one line must be logged, otherwise the loop below would pass without checking
        // anything.
        QVERIFY(!lines.isEmpty());
        for (const auto& line : lines) {
            QVERIFY2(!line.contains(QLatin1String("SECRETKEY")), qPrintable(line));
        }
    }

private:
    // The bytes first, first + 1, and so on, count of them; for example range(0xf0, 10) is f0 to
    // f9.
    static QByteArray range(int first, int count)
    {
        QByteArray bytes;
        for (int i = 0; i < count; ++i) {
            bytes.append(char(first + i));
        }
        return bytes;
    }
};

CORLAN_TEST_GUILESS_MAIN(BroadcastCryptoTest)
#include "test_broadcastcrypto.moc"
