#pragma once

#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QStringList>

// Binary connection links: "vl://?" or "plivane://?" followed by a base64url text of a
// tag-length-value payload, turned into the client program's TOML configuration.
// Tags and lengths are QUIC variable-length integers (RFC 9000, section 16).

/// The record a link carries; one field per tag.
struct EndpointConfig {
    quint64 version = 0;                      // tag 0
    QString hostname;                         // tag 1
    QStringList addresses;                    // tag 2, one entry per tag
    std::optional<QString> customSni;         // tag 3
    QString username;                         // tag 5
    QString password;                         // tag 6
    bool skipVerification = false;            // tag 7
    std::optional<QByteArray> certificate;    // tag 8, DER
    QString upstreamProtocol = QStringLiteral("http2"); // tag 9: "http2" or "http3"
    bool antiDpi = false;                     // tag 10
    std::optional<QString> clientRandom;      // tag 11
    std::optional<QString> name;              // tag 12
    QStringList dnsUpstreams;                 // tag 13
};

/// A cursor over a byte array.
class ByteReader {
public:
    explicit ByteReader(QByteArray bytes) : m_bytes(std::move(bytes)) {}

    bool atEnd() const { return m_pos >= m_bytes.size(); }
    qsizetype position() const { return m_pos; }
    qsizetype remaining() const { return m_bytes.size() - m_pos; }

    /// The byte at the position, advancing by one; 0 at the end (nothing consumed).
    quint8 readByte();
    /// A QUIC variable-length integer. 0 at the end (nothing consumed), and 0 when the
    /// bytes its first byte announces are missing (the first byte stays consumed).
    quint64 readVarInt();
    /// The next `n` bytes (at most remaining()), advancing past them.
    QByteArray take(qsizetype n);

private:
    QByteArray m_bytes;
    qsizetype m_pos = 0;
};

/// Why a link cannot be decoded; what() is the console text.
class DeepLinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VelmoraDeepLinkDecoder {
public:
    static constexpr quint64 MAX_VERSION = 1;

    /// The TOML text of a link, or none: every failure prints one console line.
    static std::optional<QString> decodeUri(const QString &link);

    /// The payload after the scheme, with surrounding blanks removed first; none (and a
    /// console line) for an unknown scheme or an empty payload.
    static std::optional<QString> extractPayload(const QString &link);
    /// base64url with optional padding, decoded strictly. Throws DeepLinkError on text
    /// that is not base64 (a length of 4n + 1 among them).
    static QByteArray base64UrlDecode(const QString &text);
    /// The entries up to the end or up to the first truncated one (printed, not a
    /// failure). Throws DeepLinkError on malformed UTF-8 in a text field.
    static EndpointConfig parseTlv(const QByteArray &bytes);
    /// Throws DeepLinkError with the first failing check's message.
    static void validateConfig(const EndpointConfig &config);
    static QString buildTomlConfig(const EndpointConfig &config);

    /// The body of a TOML basic string holding `text`.
    static QString escapeToml(const QString &text);
    /// PEM text of a DER certificate, 64 characters a line; no LF after the end line.
    static QString derToPem(const QByteArray &der);
    /// The address as a TOML `addresses` entry wants it: a bare IPv6 address in brackets.
    static QString endpointAddress(const QString &address);
};
