/*
 * Turns a connection link into the TOML configuration text of the VPN client. decodeUri runs the
 * stages in order: it strips the scheme, decodes the base64url text, walks the tag-length-value
 * bytes into an EndpointConfig, checks the required fields and writes the text. The stages share
 * no state; each one works on the result of the one before. Malformed data travels up as a
 * DeepLinkError, which decodeUri logs and turns into an empty result. Validation has to precede
 * the output, because buildTomlConfig writes the fields it gets without checking them.
 */
#include "services/velmora_deep_link_decoder.h"

#include <QDebug>
#include <QHostAddress>
#include <QStringDecoder>

#include "services/build_settings.h"
#include "services/log_text.h"

namespace {

// The separator up to the question mark is part of each prefix, so the payload starts right behind
// the match.
constexpr QLatin1StringView SCHEMES[] = {QLatin1StringView("vl://?"), QLatin1StringView("plivane://?")};

// These numbers are the wire format: renumbering one would make existing links decode into the
// wrong field.
enum Tag : quint64 {
    TAG_VERSION = 0,
    TAG_HOSTNAME = 1,
    TAG_ADDRESS = 2,
    TAG_CUSTOM_SNI = 3,
    TAG_USERNAME = 5,
    TAG_PASSWORD = 6,
    TAG_SKIP_VERIFICATION = 7,
    TAG_CERTIFICATE = 8,
    TAG_UPSTREAM_PROTOCOL = 9,
    TAG_ANTI_DPI = 10,
    TAG_CLIENT_RANDOM = 11,
    TAG_NAME = 12,
    TAG_DNS_UPSTREAMS = 13,
};

constexpr quint64 UPSTREAM_HTTP3 = 2;
constexpr qsizetype PEM_LINE_WIDTH = 64;

QString utf8Text(const QByteArray &bytes, quint64 tag) {
    // Stateless: a sequence cut at the end is an error, not bytes held for more input.
    // A leading byte-order mark stays a character: the text is taken as it stands.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw DeepLinkError(QStringLiteral("Malformed UTF-8 in tag %1").arg(tag).toStdString());
    }
    return text;
}

// Only the first byte counts and only the value 1 means true: an empty value, 0 or 2 gives false.
bool flag(const QByteArray &value) {
    return !value.isEmpty() && value.at(0) == 1;
}

quint64 varIntValue(const QByteArray &value) {
    return ByteReader(value).readVarInt();
}

// The value of one DNS entry is itself a list of length-prefixed texts: the bytes 03 'a' 'b' 'c'
// 01 'd' give "abc" and "d". A length beyond the remaining bytes ends the list, keeping the items
// read so far.
QStringList textItems(const QByteArray &value) {
    QStringList items;
    ByteReader reader(value);
    while (!reader.atEnd()) {
        const quint64 length = reader.readVarInt();
        // Compared unsigned and before the narrowing cast, since a variable-length integer can
        // announce far more bytes than the array holds.
        if (length > quint64(reader.remaining())) {
            break;
        }
        items << utf8Text(reader.take(qsizetype(length)), TAG_DNS_UPSTREAMS);
    }
    return items;
}

// Escaping happens here, so a quote or line break inside a value cannot end the TOML string early.
QString quoted(const QString &text) {
    return QLatin1Char('"') + VelmoraDeepLinkDecoder::escapeToml(text) + QLatin1Char('"');
}

QString quotedList(const QStringList &items) {
    QStringList parts;
    for (const QString &item : items) {
        parts << quoted(item);
    }
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

quint8 ByteReader::readByte() {
    if (atEnd()) {
        return 0;
    }
    return quint8(m_bytes.at(m_pos++));
}

quint64 ByteReader::readVarInt() {
    if (atEnd()) {
        return 0;
    }
    const quint8 first = readByte();
    // The low six bits of the first byte are the top of the value and the high two bits choose the
    // length. For 0x41 0x00 the high bits are 1, so one more byte follows and the value is (1 <<
    // 8) | 0 = 256.
    quint64 value = first & 0x3F;
    const int extra = (1 << (first >> 6)) - 1; // 0, 1, 3 or 7 more bytes
    // Checked before the loop because readByte returns 0 at the end, which would pass for real
    // data. With at most seven more bytes the value has 6 + 56 = 62 bits and cannot overflow.
    if (remaining() < extra) {
        return 0;
    }
    for (int i = 0; i < extra; ++i) {
        value = (value << 8) | readByte();
    }
    return value;
}

QByteArray ByteReader::take(qsizetype n) {
    // The clamp keeps m_pos inside the array, so remaining() never turns negative; a negative n
    // takes nothing.
    n = qBound(qsizetype(0), n, remaining());
    QByteArray part = m_bytes.mid(m_pos, n);
    m_pos += n;
    return part;
}

std::optional<QString> VelmoraDeepLinkDecoder::decodeUri(const QString &link) {
    try {
        const std::optional<QString> payload = extractPayload(link);
        if (!payload.has_value()) {
            return std::nullopt;
        }
        const EndpointConfig config = parseTlv(base64UrlDecode(*payload));
        validateConfig(config);
        return buildTomlConfig(config);
    } catch (const DeepLinkError &e) {
        qWarning().noquote() << "[VelmoraDeepLinkDecoder] Failed to decode deep link:" << e.what();
        return std::nullopt;
    }
}

std::optional<QString> VelmoraDeepLinkDecoder::extractPayload(const QString &link) {
    const QString text = link.trimmed();
    for (QLatin1StringView scheme : SCHEMES) {
        if (text.startsWith(scheme, Qt::CaseInsensitive)) {
            const QString payload = text.mid(scheme.size());
            if (payload.isEmpty()) {
                qWarning().noquote() << "[VelmoraDeepLinkDecoder] Empty deep link payload";
                return std::nullopt;
            }
            return payload;
        }
    }
    // At most 20 characters of the text are logged, because a link carries a username and
    // password.
    qWarning().noquote() << "[VelmoraDeepLinkDecoder] Unrecognized deep link scheme:" << LogText::escaped(text.left(20));
    return std::nullopt;
}

QByteArray VelmoraDeepLinkDecoder::base64UrlDecode(const QString &text) {
    QByteArray data;
    data.reserve(text.size() + 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // Tested before the cast to char, which drops the high byte: U+0141 would otherwise become
        // 0x41 and pass as the letter A.
        if (u >= 0x80) {
            throw DeepLinkError("Invalid base64 payload: non-ASCII character");
        }
        data.append(u == '-' ? '+' : u == '_' ? '/' : char(u));
    }
    // Four base64 characters stand for three bytes, so missing padding follows from the length:
    // "QQ" gets two signs and "QUI" gets one. One leftover character holds just six bits, less
    // than a byte, so no padding can complete it.
    switch (data.size() % 4) {
    case 1:
        throw DeepLinkError("Invalid base64 payload: bad length");
    case 2:
        data.append("==");
        break;
    case 3:
        data.append('=');
        break;
    default:
        break;
    }
    // Without the abort flag Qt skips characters outside the alphabet and would return bytes for a
    // damaged link.
    QByteArray::FromBase64Result result = QByteArray::fromBase64Encoding(
            data, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        throw DeepLinkError("Invalid base64 payload");
    }
    return std::move(result.decoded);
}

EndpointConfig VelmoraDeepLinkDecoder::parseTlv(const QByteArray &bytes) {
    EndpointConfig config;
    ByteReader reader(bytes);
    // Each pass consumes at least one byte, even for a cut integer, so the loop ends on any input.
    // The bytes 01 03 'a' 'b' 'c' set the hostname to "abc".
    while (!reader.atEnd()) {
        const quint64 tag = reader.readVarInt();
        const quint64 length = reader.readVarInt();
        // Fields read before the cut are kept; whether they suffice is left to validateConfig.
        if (length > quint64(reader.remaining())) {
            qWarning().noquote() << QStringLiteral("[VelmoraDeepLinkDecoder] TLV truncated: tag=0x%1, need=%2, have=%3")
                                            .arg(tag, 0, 16)
                                            .arg(length)
                                            .arg(reader.remaining());
            break;
        }
        const QByteArray value = reader.take(qsizetype(length));
        switch (tag) {
        case TAG_VERSION:
            config.version = varIntValue(value);
            break;
        case TAG_HOSTNAME:
            config.hostname = utf8Text(value, tag);
            break;
        case TAG_ADDRESS:
            // Addresses and DNS entries accumulate over repeated tags, while for the other fields
            // a later entry replaces the earlier one.
            config.addresses << utf8Text(value, tag);
            break;
        case TAG_CUSTOM_SNI:
            config.customSni = utf8Text(value, tag);
            break;
        case TAG_USERNAME:
            config.username = utf8Text(value, tag);
            break;
        case TAG_PASSWORD:
            config.password = utf8Text(value, tag);
            break;
        case TAG_SKIP_VERIFICATION:
            config.skipVerification = flag(value);
            break;
        case TAG_CERTIFICATE:
            config.certificate = value;
            break;
        case TAG_UPSTREAM_PROTOCOL:
            config.upstreamProtocol =
                    varIntValue(value) == UPSTREAM_HTTP3 ? QStringLiteral("http3") : QStringLiteral("http2");
            break;
        case TAG_ANTI_DPI:
            config.antiDpi = flag(value);
            break;
        case TAG_CLIENT_RANDOM:
            config.clientRandom = utf8Text(value, tag);
            break;
        case TAG_NAME:
            config.name = utf8Text(value, tag);
            break;
        case TAG_DNS_UPSTREAMS:
            config.dnsUpstreams << textItems(value);
            break;
        default: // tag 4 and tags above 13 carry nothing for us
            break;
        }
    }
    return config;
}

void VelmoraDeepLinkDecoder::validateConfig(const EndpointConfig &config) {
    const char *missing = nullptr;
    // Tested first, so an unsupported link is reported as such and not as one with a missing
    // field. A link without a version entry has version 0 and passes.
    if (config.version > MAX_VERSION) {
        throw DeepLinkError(QStringLiteral("Deep link version %1 not supported (max: %2)")
                                    .arg(config.version)
                                    .arg(MAX_VERSION)
                                    .toStdString());
    }
    // An entry that is present but empty counts as missing, and the message names only the first
    // such field.
    if (config.hostname.isEmpty()) {
        missing = "hostname";
    } else if (config.addresses.isEmpty()) {
        missing = "addresses";
    } else if (config.username.isEmpty()) {
        missing = "username";
    } else if (config.password.isEmpty()) {
        missing = "password";
    }
    if (missing != nullptr) {
        throw DeepLinkError(std::string("Missing required field: ") + missing);
    }
}

QString VelmoraDeepLinkDecoder::buildTomlConfig(const EndpointConfig &config) {
    QStringList addresses;
    for (const QString &a : config.addresses) {
        addresses << endpointAddress(a);
    }
    QString t;
    auto line = [&t](const QString &text) {
        t += text;
        t += QLatin1Char('\n');
    };
    line(QStringLiteral("vpn_mode = \"general\""));
    line(QStringLiteral("loglevel = \"info\""));
    line(QStringLiteral("killswitch_enabled = false"));
    line(QStringLiteral("post_quantum_group_enabled = false"));
    line(QStringLiteral("exclusions = []"));
    line(QString());
    // In TOML a key belongs to the last table header above it, so the general keys must stay above
    // this line and the endpoint keys between it and the listener header.
    line(QStringLiteral("[endpoint]"));
    line(QStringLiteral("hostname = ") + quoted(config.hostname));
    line(QStringLiteral("addresses = ") + quotedList(addresses));
    line(QStringLiteral("has_ipv6 = false"));
    line(QStringLiteral("username = ") + quoted(config.username));
    line(QStringLiteral("password = ") + quoted(config.password));
    line(QStringLiteral("client_random = ") + quoted(config.clientRandom.value_or(QString())));
    if (config.customSni.has_value()) {
        line(QStringLiteral("custom_sni = ") + quoted(*config.customSni));
    }
    line(QStringLiteral("skip_verification = ") + boolText(config.skipVerification));
    if (config.certificate.has_value() && !config.certificate->isEmpty()) {
        // The PEM text needs no escaping, as it holds no quote or backslash. TOML drops the line
        // break right after the opening quotes.
        line(QStringLiteral("certificate = \"\"\""));
        line(derToPem(*config.certificate));
        line(QStringLiteral("\"\"\""));
    } else {
        line(QStringLiteral("certificate = \"\""));
    }
    // Written without escaping because parseTlv sets this field to "http2" or "http3" and nothing
    // else.
    line(QStringLiteral("upstream_protocol = \"") + config.upstreamProtocol + QLatin1Char('"'));
    line(QStringLiteral("anti_dpi = ") + boolText(config.antiDpi));
    line(QStringLiteral("dns_upstreams = ")
            + quotedList(config.dnsUpstreams.isEmpty() ? QStringList{BuildSettings::publicDnsResolver()}
                                                       : config.dnsUpstreams));
    if (config.name.has_value()) {
        line(QStringLiteral("name = ") + quoted(*config.name));
    }
    line(QString());
    line(QStringLiteral("[listener.tun]"));
    line(QStringLiteral("included_routes = [\"0.0.0.0/0\"]"));
    line(QStringLiteral("excluded_routes = []"));
    line(QStringLiteral("mtu_size = 1400"));
    return t;
}

QString VelmoraDeepLinkDecoder::escapeToml(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        // Characters beyond the basic plane arrive as two surrogate halves; both take the default
        // branch and stay in order.
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            // A TOML basic string cannot hold any other control character as it stands.
            if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
                out += QString::asprintf("\\u%04X", unsigned(c.unicode()));
            } else {
                out += c;
            }
            break;
        }
    }
    return out;
}

QString VelmoraDeepLinkDecoder::derToPem(const QByteArray &der) {
    const QString b64 = QString::fromLatin1(der.toBase64());
    QString pem = QStringLiteral("-----BEGIN CERTIFICATE-----\n");
    // A certificate of 100 bytes gives 136 base64 characters, written as lines of 64, 64 and 8.
    for (qsizetype i = 0; i < b64.size(); i += PEM_LINE_WIDTH) {
        pem += b64.mid(i, PEM_LINE_WIDTH);
        pem += QLatin1Char('\n');
    }
    pem += QStringLiteral("-----END CERTIFICATE-----");
    return pem;
}

QString VelmoraDeepLinkDecoder::endpointAddress(const QString &address) {
    QHostAddress ip;
    // The text "::1" becomes "[::1]". Text that already starts with a bracket, an IPv4 address, a
    // host name and an address with a port after it are returned unchanged.
    if (!address.startsWith(QLatin1Char('[')) && ip.setAddress(address)
            && ip.protocol() == QAbstractSocket::IPv6Protocol) {
        return QLatin1Char('[') + address + QLatin1Char(']');
    }
    return address;
}
