/*
 * Checks the deep link decoder from single bytes up to a whole link, ending with the client's own
 * configuration reader taking the result. Small helpers build payloads as a chain of entries, each
 * a tag, a length and a value, then wrap them in base64 behind a link scheme. Low-level cases call
 * one decoding step directly, while the validation, golden file and round-trip cases go through
 * decodeUri, which gives TOML text or nullopt. Settings are set before and reset after each data
 * row, and a console warning that was not announced fails the row.
 */
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <toml++/toml.h>

#include "client/velmora_config.h"
#include "common/net_utils.h"
#include "services/build_settings.h"
#include "services/velmora_deep_link_decoder.h"

// QTest keeps column values as meta-type values, so both optional types are declared before they
// are used in addColumn and QFETCH.
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Shortest QUIC variable-length integer for `v`.
QByteArray varInt(quint64 v) {
    // The length is picked by value: 37 takes 1 byte, 300 takes 2. Values must stay below 2^62,
    // because the top two bits of the first byte hold the length code.
    int size = v < 0x40 ? 1 : v < 0x4000 ? 2 : v < 0x40000000 ? 4 : 8;
    QByteArray out(size, '\0');
    // Fills from the last byte backwards, so the result is big-endian: 300 (0x012C) gives 01 2C.
    for (int i = size - 1; i >= 0; --i, v >>= 8) {
        out[i] = char(v & 0xFF);
    }
    // The size chosen above keeps the top two bits of the first byte clear, so OR can set the
    // length code without touching the value: 01 2C becomes 41 2C.
    out[0] = char(quint8(out[0]) | (size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xC0));
    return out;
}

// The length counts the bytes of the value alone, without the tag or the length itself. An entry
// with an empty value is still two varints, the second being 0.
QByteArray tlv(quint64 tag, const QByteArray &value) {
    return varInt(tag) + varInt(quint64(value.size())) + value;
}

// The text ends at its first NUL, so a value that holds zero bytes has to use the QByteArray
// overload with an explicit size, as the certificate bytes in parseTlvFields do.
QByteArray tlv(quint64 tag, const char *text) {
    return tlv(tag, QByteArray(text));
}

// The four fields every usable link needs.
QByteArray required() {
    return tlv(1, "vpn.example.org") + tlv(2, "192.0.2.10:443") + tlv(5, "alice") + tlv(6, "secret");
}

// Builds the unpadded, URL alphabet form of a link. Cases that need padding or blanks around the
// link put the string together themselves.
QString link(const QByteArray &payload, const char *scheme = "vl://?") {
    return QString::fromLatin1(scheme)
            + QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString readFile(const QString &name) {
    QFile f(QStringLiteral(PLIVANE_TEST_DATA_DIR "/") + name);
    // A missing data file aborts the whole test program, so a wrong data directory can't pass for
    // an empty expected text.
    if (!f.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(f.fileName()));
    }
    return QString::fromUtf8(f.readAll());
}

// Throws toml::parse_error on invalid text; a caller that wants to show the text has to catch it.
toml::table parseToml(const QString &text) {
    return toml::parse(text.toStdString());
}

// Bytes 0 to 99 in order. Each byte differs from the others, so a lost, repeated or moved byte
// shows up in a comparison. They are not a real certificate and serve only where the bytes are
// encoded, not parsed.
QByteArray hundredBytes() {
    QByteArray b;
    for (int i = 0; i < 100; ++i) {
        b.append(char(i));
    }
    return b;
}

} // namespace

// QTest runs each private slot as a case and takes the rows for a slot from the one with the same
// name plus "_data". Renaming one of a pair without the other cuts the case off from its rows.
class VelmoraDeepLinkDecoderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each data row, not just once per class, and cleanup runs after each, so a row
    // can't see settings left by an earlier one.
    void init() {
        BuildSettings::setPublicDnsResolvers({QStringLiteral("192.0.2.53:53")});
        // Every console line a case expects is announced with ignoreMessage.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    }
    void cleanup() { BuildSettings::reset(); }

    void readVarInt_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint64>("value");
        QTest::addColumn<qsizetype>("consumed");
        QTest::newRow("1 byte") << QByteArray("\x25", 1) << quint64(37) << qsizetype(1);
        // A longer form than needed is accepted: the top bits 01 announce two bytes, and the
        // remaining 14 bits again give 0x25, which is 37.
        QTest::newRow("2 bytes") << QByteArray("\x40\x25", 2) << quint64(37) << qsizetype(2);
        QTest::newRow("2 bytes max") << QByteArray("\x7f\xff", 2) << quint64(0x3FFF) << qsizetype(2);
        QTest::newRow("4 bytes") << QByteArray("\x9d\x7f\x3e\x7d", 4) << quint64(494878333) << qsizetype(4);
        QTest::newRow("8 bytes") << QByteArray("\xc2\x19\x7c\x5e\xff\x14\xe8\x8c", 8)
                                 << quint64(151288809941952652ULL) << qsizetype(8);
        // With the two length bits taken off, 62 one bits remain, which is the largest value the
        // format can hold.
        QTest::newRow("8 bytes max") << QByteArray(8, '\xff') << quint64((1ULL << 62) - 1) << qsizetype(8);
        QTest::newRow("trailing byte kept") << QByteArray("\x25\x01", 2) << quint64(37) << qsizetype(1);
        // Nothing to read gives 0 and leaves the position alone, in contrast to the truncated rows
        // below, which move by one.
        QTest::newRow("empty") << QByteArray() << quint64(0) << qsizetype(0);
        // The first byte asks for two bytes but only one is there. The reader returns 0 and steps
        // over that first byte only, whatever length was announced; the 7 byte row below also ends
        // at position 1.
        QTest::newRow("2 bytes truncated") << QByteArray("\x40", 1) << quint64(0) << qsizetype(1);
        QTest::newRow("4 bytes truncated") << QByteArray("\x80\x01\x02", 3) << quint64(0) << qsizetype(1);
        QTest::newRow("8 bytes truncated") << QByteArray("\xc0\x01\x02\x03\x04\x05\x06", 7) << quint64(0)
                                           << qsizetype(1);
    }
    void readVarInt() {
        QFETCH(QByteArray, bytes);
        QFETCH(quint64, value);
        QFETCH(qsizetype, consumed);
        ByteReader reader(bytes);
        QCOMPARE(reader.readVarInt(), value);
        // Compared after the read because the position shows how much that one call consumed.
        QCOMPARE(reader.position(), consumed);
    }

    void base64UrlDecode_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        // '-' is 62 and '_' is 63, so the bits 111110 111111 111110 111111 regroup into FB FF BF.
        // The '+' and '/' row further down must give the same bytes.
        QTest::newRow("url alphabet, 4n") << QStringLiteral("-_-_") << std::optional(QByteArray("\xfb\xff\xbf", 3));
        // Three characters carry 18 bits: two whole bytes, "Hi", and two spare bits. The same text
        // with its '=' must decode alike.
        QTest::newRow("4n+2 unpadded") << QStringLiteral("SGk") << std::optional(QByteArray("Hi"));
        QTest::newRow("4n+2 padded") << QStringLiteral("SGk=") << std::optional(QByteArray("Hi"));
        QTest::newRow("4n+3 unpadded") << QStringLiteral("SA") << std::optional(QByteArray("H"));
        QTest::newRow("4n+3 padded") << QStringLiteral("SA==") << std::optional(QByteArray("H"));
        QTest::newRow("standard alphabet too") << QStringLiteral("+/+/") << std::optional(QByteArray("\xfb\xff\xbf", 3));
        // Five characters leave a single one after the full group of four, and its 6 bits can't
        // fill a byte, so the text is rejected instead of being cut to "Hel".
        QTest::newRow("4n+1") << QStringLiteral("SGVsb") << std::optional<QByteArray>();
        QTest::newRow("4n+1 with padding") << QStringLiteral("SGk==") << std::optional<QByteArray>();
        QTest::newRow("bad character") << QStringLiteral("SG!k") << std::optional<QByteArray>();
        // Blanks within the text are an error here; only those around the whole link are dropped,
        // and extractPayload does that.
        QTest::newRow("inner blank") << QStringLiteral("SG k") << std::optional<QByteArray>();
        QTest::newRow("padding inside") << QStringLiteral("S=Gk") << std::optional<QByteArray>();
        QTest::newRow("data after padding") << QStringLiteral("SA==SGk=") << std::optional<QByteArray>();
        QTest::newRow("non-ASCII") << QStringLiteral("SGké") << std::optional<QByteArray>();
        QTest::newRow("only padding") << QStringLiteral("====") << std::optional<QByteArray>();
    }
    void base64UrlDecode() {
        QFETCH(QString, text);
        QFETCH(std::optional<QByteArray>, bytes);
        if (bytes.has_value()) {
            QCOMPARE(VelmoraDeepLinkDecoder::base64UrlDecode(text), *bytes);
        } else {
            // Only DeepLinkError, or a type derived from it, passes; a different exception or a
            // normal return fails the row.
            QVERIFY_THROWS_EXCEPTION(DeepLinkError, VelmoraDeepLinkDecoder::base64UrlDecode(text));
        }
    }

    void extractPayload_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<std::optional<QString>>("payload");
        QTest::addColumn<QString>("message");
        QTest::newRow("vl") << QStringLiteral("vl://?abcd") << std::optional(QStringLiteral("abcd")) << QString();
        // Blanks, tabs and line breaks around the link are dropped, as happens when a link is
        // pasted from other text.
        QTest::newRow("plivane, blanks") << QStringLiteral(" \t plivane://?abcd\n") << std::optional(QStringLiteral("abcd"))
                                         << QString();
        // Once the trailing blanks are gone nothing follows the question mark, and that counts as
        // a failure, not as an empty payload.
        QTest::newRow("empty payload") << QStringLiteral("vl://?  ") << std::optional<QString>()
                                       << QStringLiteral("Empty deep link payload");
        QTest::newRow("no question mark") << QStringLiteral("vl://abcd") << std::optional<QString>()
                                          << QStringLiteral("Unrecognized deep link scheme: vl://abcd");
        QTest::newRow("upper case") << QStringLiteral("VL://?abcd") << std::optional<QString>(QStringLiteral("abcd"))
                                    << QString();
        // The warning quotes only the first 20 characters of an unknown link, here up to the slash
        // after the host. The shorter links in the rows around it appear whole.
        QTest::newRow("long text cut") << QStringLiteral("https://example.org/some/long/path")
                                       << std::optional<QString>()
                                       << QStringLiteral("Unrecognized deep link scheme: https://example.org/")
                                             ;
        // A known scheme name is not enough: without "?" directly after "://" the link is refused.
        QTest::newRow("key link") << QStringLiteral("plivane://c/abc") << std::optional<QString>()
                                  << QStringLiteral("Unrecognized deep link scheme: plivane://c/abc");
    }
    void extractPayload() {
        QFETCH(QString, link);
        QFETCH(std::optional<QString>, payload);
        QFETCH(QString, message);
        // Has to come before the call, since an announced message is matched as it arrives. It
        // also fails the row if the message never comes, and rows with an empty message expect
        // silence.
        if (!message.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[VelmoraDeepLinkDecoder] ") + message));
        }
        QCOMPARE(VelmoraDeepLinkDecoder::extractPayload(link), payload);
    }

    void parseTlvFields() {
        // Tags are out of order and some repeat on purpose. A repeated hostname replaces the
        // earlier one, while repeated address and DNS entries add up in payload order. Tags 4, 14
        // and 1 << 40 fill no field and are skipped by their length; the last needs an 8 byte
        // varint for its tag.
        const QByteArray payload = tlv(0, varInt(1)) + tlv(1, "first.example.org") + tlv(1, "vpn.example.org")
                + tlv(2, "192.0.2.1:443") + tlv(4, "ignored") + tlv(2, "192.0.2.2:443") + tlv(3, "cover.example")
                + tlv(5, "alice") + tlv(6, "pw") + tlv(7, "\x01") + tlv(8, QByteArray("\x30\x00", 2))
                + tlv(9, varInt(2)) + tlv(10, "\x01") + tlv(11, "deadbeef") + tlv(12, "Home")
                + tlv(13, varInt(9) + "1.1.1.1:53" + varInt(0)) + tlv(13, varInt(9) + "9.9.9.9:5")
                + tlv(14, "x") + tlv(1ULL << 40, "far tag");
        const EndpointConfig c = VelmoraDeepLinkDecoder::parseTlv(payload);
        QCOMPARE(c.version, quint64(1));
        QCOMPARE(c.hostname, QStringLiteral("vpn.example.org"));
        QCOMPARE(c.addresses, QStringList({QStringLiteral("192.0.2.1:443"), QStringLiteral("192.0.2.2:443")}));
        QCOMPARE(c.customSni, std::optional(QStringLiteral("cover.example")));
        QCOMPARE(c.username, QStringLiteral("alice"));
        QCOMPARE(c.password, QStringLiteral("pw"));
        QVERIFY(c.skipVerification);
        QCOMPARE(c.certificate, std::optional(QByteArray("\x30\x00", 2)));
        QCOMPARE(c.upstreamProtocol, QStringLiteral("http3"));
        QVERIFY(c.antiDpi);
        QCOMPARE(c.clientRandom, std::optional(QStringLiteral("deadbeef")));
        QCOMPARE(c.name, std::optional(QStringLiteral("Home")));
        // In the first list a length of 9 cuts "1.1.1.1:53" short; its last byte '3' then
        // reads as a length of 51, past the value, which ends that list.
        QCOMPARE(c.dnsUpstreams, QStringList({QStringLiteral("1.1.1.1:5"), QStringLiteral("9.9.9.9:5")}));
    }

    void parseTlvFlags_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("skipVerification");
        QTest::addColumn<bool>("antiDpi");
        QTest::addColumn<QString>("protocol");
        QTest::newRow("absent") << QByteArray() << false << false << QStringLiteral("http2");
        QTest::newRow("1") << tlv(7, "\x01") + tlv(10, "\x01") + tlv(9, varInt(2)) << true << true
                           << QStringLiteral("http3");
        // Only the value 1 switches a flag on and only protocol 2 selects http3, so other numbers
        // fall back to the same results as absent entries.
        QTest::newRow("2, protocol 3") << tlv(7, "\x02") + tlv(10, "\x02") + tlv(9, varInt(3)) << false << false
                                       << QStringLiteral("http2");
        QTest::newRow("empty values") << tlv(7, "") + tlv(10, "") + tlv(9, "") << false << false
                                      << QStringLiteral("http2");
        QTest::newRow("first byte counts") << tlv(7, "\x01\x00") + tlv(10, "\x00\x01") + tlv(9, varInt(1)) << true
                                           << false << QStringLiteral("http2");
        // The protocol is read as a varint, not as a plain byte: 40 02 is the two byte form of 2.
        // Taking the first byte alone would give 0x40 and so http2.
        QTest::newRow("protocol 2 in 2 bytes") << tlv(9, QByteArray("\x40\x02", 2)) << false << false
                                               << QStringLiteral("http3");
        QTest::newRow("later entry wins") << tlv(7, "\x01") + tlv(7, "\x00") + tlv(9, varInt(2)) + tlv(9, varInt(1))
                                          << false << false << QStringLiteral("http2");
    }
    void parseTlvFlags() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, skipVerification);
        QFETCH(bool, antiDpi);
        QFETCH(QString, protocol);
        const EndpointConfig c = VelmoraDeepLinkDecoder::parseTlv(payload);
        QCOMPARE(c.skipVerification, skipVerification);
        QCOMPARE(c.antiDpi, antiDpi);
        QCOMPARE(c.upstreamProtocol, protocol);
    }

    void parseTlvTruncated_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("hostname");
        QTest::newRow("value past the end")
                << tlv(1, "kept.example") + varInt(5) + varInt(10) + "abc"
                << QStringLiteral("TLV truncated: tag=0x5, need=10, have=3") << QStringLiteral("kept.example");
        // Eight FF bytes announce 2^62 - 1 bytes with none left. The check has to compare this as
        // a large number against what remains; adding it to a position or narrowing it first could
        // let it through.
        QTest::newRow("huge length") << tlv(1, "kept.example") + varInt(0x1c) + QByteArray(8, '\xff')
                                     << QStringLiteral("TLV truncated: tag=0x1c, need=4611686018427387903, have=0")
                                     << QStringLiteral("kept.example");
        // The cut entry is dropped whole, so its 11 bytes don't replace the hostname read before.
        QTest::newRow("later hostname lost") << tlv(1, "kept.example") + varInt(1) + varInt(20) + "cut.example"
                                             << QStringLiteral("TLV truncated: tag=0x1, need=20, have=11")
                                             << QStringLiteral("kept.example");
    }
    void parseTlvTruncated() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, message);
        QFETCH(QString, hostname);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[VelmoraDeepLinkDecoder] ") + message));
        // Truncation is only a warning in parseTlv: it stops there and returns the fields read so
        // far.
        QCOMPARE(VelmoraDeepLinkDecoder::parseTlv(payload).hostname, hostname);
    }

    // A truncated varint at the end reads as 0 and consumes its first byte: no loop, no
    // failure, and the fields before it stay.
    void parseTlvTruncatedVarInt() {
        const EndpointConfig c = VelmoraDeepLinkDecoder::parseTlv(tlv(1, "kept.example") + QByteArray("\x80", 1));
        QCOMPARE(c.hostname, QStringLiteral("kept.example"));
        QCOMPARE(c.version, quint64(0));
    }

    void validateConfig_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("message");
        QTest::newRow("version 2") << tlv(0, varInt(2)) << QStringLiteral("Deep link version 2 not supported (max: 1)");
        // This payload breaks two rules, and the version must be the one reported. The rows below
        // fix the order after it: hostname, addresses, username, password.
        QTest::newRow("version first") << tlv(0, varInt(300)) + tlv(1, "")
                                       << QStringLiteral("Deep link version 300 not supported (max: 1)");
        QTest::newRow("no hostname") << tlv(2, "192.0.2.1:443") + tlv(5, "u") + tlv(6, "p")
                                     << QStringLiteral("Missing required field: hostname");
        QTest::newRow("empty hostname") << tlv(1, "") + tlv(2, "192.0.2.1:443") + tlv(5, "u") + tlv(6, "p")
                                        << QStringLiteral("Missing required field: hostname");
        QTest::newRow("no address") << tlv(1, "h") + tlv(5, "u") + tlv(6, "p")
                                    << QStringLiteral("Missing required field: addresses");
        QTest::newRow("no username") << tlv(1, "h") + tlv(2, "a") + tlv(6, "p")
                                     << QStringLiteral("Missing required field: username");
        QTest::newRow("no password") << tlv(1, "h") + tlv(2, "a") + tlv(5, "u")
                                     << QStringLiteral("Missing required field: password");
        // With all four fields missing the hostname is named, as it is checked first. The unknown
        // entry keeps the payload from being empty, which would be reported with another message.
        QTest::newRow("only an unknown tag") << tlv(14, "") << QStringLiteral("Missing required field: hostname");
    }
    void validateConfig() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, message);
        QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QStringLiteral("[VelmoraDeepLinkDecoder] Failed to decode deep link: ") + message));
        // decodeUri turns a failed check into a warning with a fixed prefix and nullopt; no
        // exception may reach its caller.
        QCOMPARE(VelmoraDeepLinkDecoder::decodeUri(link(payload)), std::nullopt);
    }

    void versionOneAndZeroAccepted() {
        QVERIFY(VelmoraDeepLinkDecoder::decodeUri(link(tlv(0, varInt(1)) + required())).has_value());
        // An empty version value reads as 0, the same as a link without a version entry, and is
        // accepted.
        QVERIFY(VelmoraDeepLinkDecoder::decodeUri(link(tlv(0, "") + required())).has_value());
    }

    void malformedUtf8_data() {
        QTest::addColumn<quint64>("tag");
        QTest::addColumn<QByteArray>("value");
        // The rows cover different ways to break UTF-8: a continuation byte without a lead, '/'
        // spread over two bytes (C0 AF), the surrogate U+D800, a three byte sequence missing its
        // end, and U+110000, one past the last code point.
        QTest::newRow("lone continuation") << quint64(1) << QByteArray("a\x80", 2);
        QTest::newRow("overlong slash") << quint64(6) << QByteArray("\xc0\xaf", 2);
        QTest::newRow("surrogate") << quint64(5) << QByteArray("\xed\xa0\x80", 3);
        QTest::newRow("cut sequence") << quint64(2) << QByteArray("\xe2\x82", 2);
        QTest::newRow("beyond U+10FFFF") << quint64(12) << QByteArray("\xf4\x90\x80\x80", 4);
        QTest::newRow("in an optional field") << quint64(3) << QByteArray("\xff", 1);
        // The item has a correct length of 2, so only its text is wrong: C3 needs a continuation
        // byte and 28 is '('. The error names the outer tag, 13.
        QTest::newRow("in a dns item") << quint64(13) << varInt(2) + QByteArray("\xc3\x28", 2);
    }
    void malformedUtf8() {
        QFETCH(quint64, tag);
        QFETCH(QByteArray, value);
        // The pattern is anchored at both ends so that a message about tag 13 can't satisfy the
        // row for tag 1.
        QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^\\[VelmoraDeepLinkDecoder\\] Failed to decode deep link: "
                                                  "Malformed UTF-8 in tag %1$").arg(tag)));
        // The bad entry follows a complete valid set, so nothing else can fail. Unlike a truncated
        // entry, malformed text rejects the whole link, even in an optional field.
        QCOMPARE(VelmoraDeepLinkDecoder::decodeUri(link(required() + tlv(tag, value))), std::nullopt);
    }

    // Non-ASCII text passes through exactly, a leading byte-order mark included.
    void utf8TextKept() {
        const QByteArray payload = required() + tlv(12, "\xef\xbb\xbf\xd0\x94\xd0\xbe\xd0\xbc \xf0\x9f\x87\xb3\xf0\x9f\x87\xb1");
        const EndpointConfig c = VelmoraDeepLinkDecoder::parseTlv(payload);
        QCOMPARE(c.name, std::optional(QStringLiteral("\uFEFFДом 🇳🇱")));
    }

    void goldenToml_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("file");
        QTest::newRow("minimal") << link(required()) << QStringLiteral("minimal.toml");
        const QByteArray full = tlv(0, varInt(1)) + tlv(12, "Amsterdam \"1\"") + tlv(1, "vpn.example.org")
                + tlv(2, "192.0.2.10:443") + tlv(2, "2001:db8::10") + tlv(2, "[2001:db8::11]:8443")
                + tlv(3, "cover.example") + tlv(5, "alice") + tlv(6, "p\"w\\d\n") + tlv(7, "\x01")
                + tlv(8, hundredBytes()) + tlv(9, varInt(2)) + tlv(10, "\x01") + tlv(11, "0a1b2c/ffff00")
                + tlv(13, varInt(10) + "1.1.1.1:53" + varInt(16) + "tls://dns.google");
        QTest::newRow("full, plivane scheme, padded") << QStringLiteral("  plivane://?") + QString::fromLatin1(
                full.toBase64(QByteArray::Base64UrlEncoding)) + QStringLiteral(" ")
                                                      << QStringLiteral("full.toml");
    }
    void goldenToml() {
        QFETCH(QString, link);
        QFETCH(QString, file);
        const std::optional<QString> toml = VelmoraDeepLinkDecoder::decodeUri(link);
        QVERIFY(toml.has_value());
        // Setting this variable rewrites the expected file from the current output, after which
        // the comparison below passes by construction. Check the changed files by eye and run
        // again without it.
        if (qEnvironmentVariableIsSet("PLIVANE_WRITE_GOLDEN")) {
            // The file object lives only in this block, so it is flushed and closed before
            // readFile opens the same path.
            QFile out(QStringLiteral(PLIVANE_TEST_DATA_DIR "/") + file);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(toml->toUtf8()) > 0);
        }
        QCOMPARE(*toml, readFile(file));
    }

    void derToPem_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("widths");
        // Every 3 bytes, or the rest of them, become 4 characters, wrapped at 64. 48 bytes fill
        // one line exactly with no empty line after it; 49 add a group of 4; 100 make 34 groups,
        // 136 characters, split 64, 64 and 8.
        QTest::newRow("1 byte") << 1 << QList<int>{4};
        QTest::newRow("48 bytes: one full line") << 48 << QList<int>{64};
        QTest::newRow("49 bytes") << 49 << QList<int>{64, 4};
        QTest::newRow("100 bytes") << 100 << QList<int>{64, 64, 8};
    }
    void derToPem() {
        QFETCH(int, size);
        QFETCH(QList<int>, widths);
        const QStringList lines = VelmoraDeepLinkDecoder::derToPem(hundredBytes().left(size)).split(QLatin1Char('\n'));
        // Two more lines than the body has, the BEGIN and END markers. A line break after the END
        // marker would add an empty last element and fail here.
        QCOMPARE(lines.size(), widths.size() + 2);
        QCOMPARE(lines.first(), QStringLiteral("-----BEGIN CERTIFICATE-----"));
        QCOMPARE(lines.last(), QStringLiteral("-----END CERTIFICATE-----"));
        for (int i = 0; i < widths.size(); ++i) {
            QCOMPARE(lines[i + 1].size(), widths[i]);
        }
        QCOMPARE(QByteArray::fromBase64(lines.mid(1, widths.size()).join(QString()).toLatin1()), hundredBytes().left(size));
    }

    // Whatever a text field holds, the TOML reader gets back exactly that text.
    void escapedTextsRoundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c");
        QTest::newRow("escape sequence text") << QStringLiteral("\\n\\\"\\u0041");
        QTest::newRow("line breaks and tab") << QStringLiteral("l1\nl2\r\n\tx");
        // Written without escaping, the quote and line break would end the string and add a key of
        // the sender's choosing, with '#' hiding the leftover quote.
        QTest::newRow("injected key") << QStringLiteral("x\"\nskip_verification = true\n#");
        QTest::newRow("other control characters") << QString::fromUtf8("\x01\x08\x0b\x0c\x1b\x1f\x7f", 7);
        QTest::newRow("nul") << QString(QChar(0)) + QStringLiteral("after");
        QTest::newRow("unicode") << QStringLiteral("пароль 密码 🔑");
        QTest::newRow("triple quotes") << QStringLiteral("\"\"\"x\"\"\"");
    }
    void escapedTextsRoundTrip() {
        QFETCH(QString, text);
        const QByteArray utf8 = text.toUtf8();
        // The same text goes into each of these fields, as each is written out separately and one
        // missed escape would be enough to break the file. The DNS item's length counts UTF-8
        // bytes, not QString characters, which differ for the unicode row.
        const QByteArray payload = tlv(1, utf8) + tlv(2, utf8) + tlv(5, utf8) + tlv(6, utf8) + tlv(12, utf8)
                + tlv(13, varInt(quint64(utf8.size())) + utf8);
        const std::optional<QString> toml = VelmoraDeepLinkDecoder::decodeUri(link(payload));
        QVERIFY(toml.has_value());
        toml::table root;
        try {
            root = parseToml(*toml);
        } catch (const toml::parse_error &e) {
            // Shows the generated text beside the parser's message, since the message alone
            // doesn't reveal which field broke the file.
            QFAIL(qPrintable(QStringLiteral("%1\n%2").arg(QString::fromStdString(std::string(e.description())), *toml)));
        }
        const std::string expected = utf8.toStdString();
        QCOMPARE(root["endpoint"]["hostname"].value<std::string>(), expected);
        QCOMPARE(root["endpoint"]["addresses"][0].value<std::string>(), expected);
        QCOMPARE(root["endpoint"]["username"].value<std::string>(), expected);
        QCOMPARE(root["endpoint"]["password"].value<std::string>(), expected);
        QCOMPARE(root["endpoint"]["name"].value<std::string>(), expected);
        QCOMPARE(root["endpoint"]["dns_upstreams"][0].value<std::string>(), expected);
        // The key must be present and false: a missing key gives an empty optional, which doesn't
        // equal false.
        QCOMPARE(root["endpoint"]["skip_verification"].value<bool>(), false);
    }

    void endpointAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("written");
        QTest::newRow("IPv4 with port") << QStringLiteral("192.0.2.1:443") << QStringLiteral("192.0.2.1:443");
        // A bare IPv6 address gets brackets so that its colons can't be taken for a port
        // separator. Addresses already in brackets, and those of other kinds, stay as they are.
        QTest::newRow("IPv6") << QStringLiteral("2001:db8::1") << QStringLiteral("[2001:db8::1]");
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QStringLiteral("[::1]");
        QTest::newRow("IPv6 in brackets") << QStringLiteral("[2001:db8::1]:443") << QStringLiteral("[2001:db8::1]:443");
        QTest::newRow("name with port") << QStringLiteral("vpn.example.org:443") << QStringLiteral("vpn.example.org:443");
        QTest::newRow("relay") << QStringLiteral("|192.0.2.1:443") << QStringLiteral("|192.0.2.1:443");
        // Several colons alone don't make an IPv6 address: "a:b:c" has three groups and no "::",
        // so it is left unchanged.
        QTest::newRow("not an address") << QStringLiteral("a:b:c") << QStringLiteral("a:b:c");
    }
    void endpointAddress() {
        QFETCH(QString, address);
        QFETCH(QString, written);
        QCOMPARE(VelmoraDeepLinkDecoder::endpointAddress(address), written);
    }

    // The client's own configuration reader takes the generated file: the endpoint, the
    // certificate (as a CA store) and the listener come through.
    void clientReadsGeneratedToml() {
        // A real certificate is needed here, because the client parses it into a CA store; made-up
        // bytes would do only for comparing text.
        QFile der(QStringLiteral(PLIVANE_TEST_DATA_DIR "/ca.der"));
        QVERIFY(der.open(QIODevice::ReadOnly));
        const QByteArray payload = tlv(1, "vpn.example.org") + tlv(2, "127.0.0.1:1") + tlv(2, "::1")
                + tlv(5, "alice") + tlv(6, "se\"cret") + tlv(8, der.readAll()) + tlv(9, varInt(2))
                + tlv(11, "0a0b") + tlv(3, "cover.example");
        const std::optional<QString> toml = VelmoraDeepLinkDecoder::decodeUri(link(payload));
        QVERIFY(toml.has_value());
        std::optional<qv::VelmoraConfig> config = qv::build_config(parseToml(*toml));
        // Stops the case before the optional is dereferenced below and prints the TOML the client
        // refused.
        QVERIFY2(config.has_value(), qPrintable(*toml));
        QCOMPARE(config->endpoint.username, std::string("alice"));
        QCOMPARE(config->endpoint.password, std::string("se\"cret"));
        QCOMPARE(config->endpoint.addresses.size(), size_t(2));
        QCOMPARE(config->endpoint.addresses[0].hostname, std::string("vpn.example.org"));
        QCOMPARE(config->endpoint.addresses[0].address, std::string("127.0.0.1:1"));
        // The second address was given as a bare "::1", so this checks that the written form still
        // splits back into the same host.
        auto v6 = qv::utils::split_host_port(config->endpoint.addresses[1].address, true);
        QVERIFY(!v6.has_error());
        QCOMPARE(std::string(v6->first), std::string("::1"));
        QVERIFY(config->endpoint.ca_store != nullptr);
        QCOMPARE(config->endpoint.upstream_protocol, qv::VPN_UP_HTTP3);
        QCOMPARE(config->endpoint.client_random, std::string("0a0b"));
        QVERIFY(!config->endpoint.has_ipv6);
        // get_if gives null when the listener holds another alternative, so the check below must
        // come before the settings are read.
        const auto *tun = std::get_if<qv::VelmoraConfig::TunSettings>(&config->listener);
        QVERIFY(tun != nullptr);
        // No field in the payload sets the MTU or the routes, so a change to the values expected
        // here comes from the generated defaults, not from the link.
        QCOMPARE(tun->mtu_size, 1400u);
        QCOMPARE(tun->included_routes, std::vector<std::string>{"0.0.0.0/0"});
    }
};

QTEST_GUILESS_MAIN(VelmoraDeepLinkDecoderTest)
#include "velmora_deep_link_decoder_test.moc"
