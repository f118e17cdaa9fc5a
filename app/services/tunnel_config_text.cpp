#include "services/tunnel_config_text.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <optional>

#include "services/build_settings.h"
#include "services/link_source.h"
#include "services/velmora_deep_link_decoder.h"

namespace TunnelConfigText {
namespace {

const QString LISTENER_TUN_LINES = QStringLiteral("\n[listener.tun]\n"
                                                  "included_routes = [\"0.0.0.0/0\"]\n"
                                                  "excluded_routes = []\n"
                                                  "mtu_size = 1350\n");

QString quoted(const QString &text) {
    return u'"' + VelmoraDeepLinkDecoder::escapeToml(text) + u'"';
}

QString quotedList(const QStringList &items) {
    QStringList parts;
    for (const QString &item : items) {
        parts << quoted(item);
    }
    return u'[' + parts.join(u", ") + u']';
}

/// Digits and dots only, or any ":": an address rather than a name.
bool isAddressLike(const QString &name) {
    if (name.contains(u':')) {
        return true;
    }
    for (QChar c : name) {
        if (!c.isDigit() && c != u'.') {
            return false;
        }
    }
    return true;
}

bool isTrue(const QString &value) {
    return value == u"true" || value == u"1";
}

bool isComment(const QString &trimmed) {
    return trimmed.startsWith(u'#');
}

bool isBareKeyChar(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

void skipBlanks(const QString &text, qsizetype &pos) {
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) {
        ++pos;
    }
}

/// The escape at `text[pos]` (after the backslash) of a basic string, `pos` left on its last
/// character; false for one TOML does not have.
bool readEscape(const QString &text, qsizetype &pos, QString &out) {
    if (pos >= text.size()) {
        return false;
    }
    switch (text[pos].unicode()) {
    case u'b': out += u'\b'; return true;
    case u't': out += u'\t'; return true;
    case u'n': out += u'\n'; return true;
    case u'f': out += u'\f'; return true;
    case u'r': out += u'\r'; return true;
    case u'"': out += u'"'; return true;
    case u'\\': out += u'\\'; return true;
    case u'u':
    case u'U': {
        const qsizetype digits = text[pos] == u'u' ? 4 : 8;
        bool ok = false;
        const uint code = text.mid(pos + 1, digits).toUInt(&ok, 16);
        if (!ok || pos + digits >= text.size() || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        const char32_t c = code;
        out += QString::fromUcs4(&c, 1);
        pos += digits;
        return true;
    }
    default:
        return false;
    }
}

/// A TOML key at `pos` (bare or quoted parts joined by dots, blanks around the dots): its
/// parts unquoted, `pos` left after it; none for text that is not a key.
std::optional<QStringList> readKey(const QString &text, qsizetype &pos) {
    QStringList parts;
    for (;;) {
        skipBlanks(text, pos);
        if (pos >= text.size()) {
            return std::nullopt;
        }
        const QChar quote = text[pos];
        QString part;
        if (quote == u'"' || quote == u'\'') {
            for (++pos;; ++pos) {
                if (pos >= text.size()) {
                    return std::nullopt;
                }
                if (text[pos] == quote) {
                    break;
                }
                if (quote == u'"' && text[pos] == u'\\') {
                    ++pos;
                    if (!readEscape(text, pos, part)) {
                        return std::nullopt;
                    }
                } else {
                    part += text[pos];
                }
            }
            ++pos;
        } else {
            const qsizetype start = pos;
            while (pos < text.size() && isBareKeyChar(text[pos])) {
                ++pos;
            }
            if (pos == start) {
                return std::nullopt;
            }
            part = text.mid(start, pos - start);
        }
        parts << part;
        skipBlanks(text, pos);
        if (pos >= text.size() || text[pos] != u'.') {
            return parts;
        }
        ++pos;
    }
}

/// One text for a key however it was quoted: its parts joined by dots, a part that is not
/// a bare key quoted, so that `"a.b"` stays apart from `a.b`.
QString canonicalKey(const QStringList &parts) {
    QStringList out;
    for (const QString &part : parts) {
        const bool bare = !part.isEmpty() && std::all_of(part.begin(), part.end(), isBareKeyChar);
        out << (bare ? part : u'"' + VelmoraDeepLinkDecoder::escapeToml(part) + u'"');
    }
    return out.join(u'.');
}

/// The key of a "key = value" line, unquoted (`canonicalKey`), and where its value starts;
/// an empty key for other lines.
struct KeyLine {
    QString key;
    qsizetype valueAt = 0;
};

KeyLine keyOf(const QString &trimmed) {
    qsizetype pos = 0;
    const std::optional<QStringList> parts = readKey(trimmed, pos);
    if (!parts.has_value()) {
        return {};
    }
    skipBlanks(trimmed, pos);
    if (pos >= trimmed.size() || trimmed[pos] != u'=') {
        return {};
    }
    return {canonicalKey(*parts), pos + 1};
}

/// Follows a TOML value across lines: open brackets and braces, and multi-line strings.
class ValueScanner {
public:
    /// True while the value goes on in the next line.
    bool open() const { return m_depth > 0 || m_string != String::none; }

    /// Reads one line (or the part of it after "=").
    void feed(const QString &text) {
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n; ++i) {
            const QChar c = text[i];
            if (m_string == String::multiBasic) {
                if (c == u'\\') {
                    ++i;
                } else if (text.mid(i, 3) == u"\"\"\"") {
                    m_string = String::none;
                    i += 2;
                }
                continue;
            }
            if (m_string == String::multiLiteral) {
                if (text.mid(i, 3) == u"'''") {
                    m_string = String::none;
                    i += 2;
                }
                continue;
            }
            if (c == u'#') {
                return;
            }
            if (c == u'"' || c == u'\'') {
                if (text.mid(i, 3) == QString(3, c)) {
                    m_string = c == u'"' ? String::multiBasic : String::multiLiteral;
                    i += 2;
                    continue;
                }
                // A one-line string: up to its closing quote (a basic string skips escapes).
                for (++i; i < n && text[i] != c; ++i) {
                    if (c == u'"' && text[i] == u'\\') {
                        ++i;
                    }
                }
            } else if (c == u'[' || c == u'{') {
                ++m_depth;
            } else if ((c == u']' || c == u'}') && m_depth > 0) {
                --m_depth;
            }
        }
    }

private:
    enum class String { none, multiBasic, multiLiteral };
    int m_depth = 0;
    String m_string = String::none;
};

/// What a line of the configuration is.
struct LineKind {
    /// A table header, its comment taken off and its key unquoted (`canonicalKey`):
    /// "[endpoint]", "[listener.tun]" also for `["endpoint"]`; empty for other lines.
    QString header;
    /// The key of a "key = value" line that starts a value, unquoted; empty for other lines.
    QString key;
    /// The value begun here goes on in the next line.
    bool opensValue = false;
    /// A line inside a value begun above: copied, never read as a key or header.
    bool continuation = false;
};

QString headerOf(const QString &trimmed) {
    const bool arrayHeader = trimmed.startsWith(u"[[");
    qsizetype pos = arrayHeader ? 2 : 1;
    if (const std::optional<QStringList> parts = readKey(trimmed, pos)) {
        const QString close = arrayHeader ? QStringLiteral("]]") : QStringLiteral("]");
        if (trimmed.mid(pos, close.size()) == close) {
            pos += close.size();
            skipBlanks(trimmed, pos);
            if (pos == trimmed.size() || trimmed[pos] == u'#') {
                return trimmed.left(arrayHeader ? 2 : 1) + canonicalKey(*parts) + close;
            }
        }
    }
    // Not a header TOML reads: kept as written, comment and outer blanks off.
    QString h = trimmed;
    if (qsizetype hash = h.indexOf(u'#'); hash >= 0) {
        h.truncate(hash);
    }
    h = h.trimmed();
    const bool array = h.startsWith(u"[[") && h.endsWith(u"]]");
    const int edge = array ? 2 : 1;
    if (h.size() < 2 * edge || !h.endsWith(u']')) {
        return h;
    }
    const QString open = array ? QStringLiteral("[[") : QStringLiteral("[");
    const QString close = array ? QStringLiteral("]]") : QStringLiteral("]");
    return open + h.mid(edge, h.size() - 2 * edge).trimmed() + close;
}

QList<LineKind> classify(const QStringList &lines) {
    QList<LineKind> kinds;
    kinds.reserve(lines.size());
    ValueScanner scanner;
    for (const QString &line : lines) {
        LineKind kind;
        const QString t = line.trimmed();
        if (scanner.open()) {
            kind.continuation = true;
            scanner.feed(line);
        } else if (t.startsWith(u'[')) {
            kind.header = headerOf(t);
        } else if (!t.isEmpty() && !isComment(t)) {
            const KeyLine keyLine = keyOf(t);
            kind.key = keyLine.key;
            if (!kind.key.isEmpty()) {
                scanner.feed(t.mid(keyLine.valueAt));
                kind.opensValue = scanner.open();
            }
        }
        kinds << kind;
    }
    return kinds;
}

/// Whether the bare "[listener]" header goes: its next line that is neither empty nor a
/// comment is "[listener.tun]".
bool dropsBareListener(const QStringList &lines, const QList<LineKind> &kinds) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (kinds[i].header != u"[listener]") {
            continue;
        }
        for (qsizetype j = i + 1; j < lines.size(); ++j) {
            const QString t = lines[j].trimmed();
            if (!t.isEmpty() && !isComment(t)) {
                return kinds[j].header == u"[listener.tun]";
            }
        }
        return false;
    }
    return false;
}

/// Keys whose line the rewrite replaces or takes out, anywhere and inside [endpoint].
bool rewrittenAnywhere(const QString &key) {
    return key == u"exclusions" || key == u"post_quantum_group_enabled";
}
bool rewrittenInEndpoint(const QString &key) {
    static const QStringList KEYS{QStringLiteral("hostname"), QStringLiteral("custom_sni"),
            QStringLiteral("dns_upstreams"), QStringLiteral("skip_verification"), QStringLiteral("has_ipv6"),
            QStringLiteral("upstream_protocol"), QStringLiteral("addresses")};
    return KEYS.contains(key);
}

/// The tables the rewrite works on, given as a top-level key ("endpoint = {...}" or a dotted
/// "endpoint.hostname = ...").
bool namesRewrittenTable(const QString &key) {
    for (const char *table : {"endpoint", "listener"}) {
        const QLatin1String name(table);
        if (key == name || (key.startsWith(name) && key.mid(name.size()).trimmed().startsWith(u'.'))) {
            return true;
        }
    }
    return false;
}

} // namespace

bool isUrlStyleLink(const QString &text) {
    const qsizetype body = LinkSource::appSchemeLength(text);
    // "vl://?" and "plivane://?" begin a binary link.
    if (body == 0 || LinkSource::isBinaryLink(text)) {
        return false;
    }
    qsizetype mark = -1;
    for (qsizetype i = body; i < text.size() && mark < 0; ++i) {
        if (text.at(i) == u'?' || text.at(i) == u'#') {
            mark = i;
        }
    }
    if (mark < 0) {
        return false;
    }
    // Every item after the first '?' or '#', split at any separator a reader might take
    // ('&', ';', '?', '#'), its key decoded until it stays the same and compared in any
    // case: wider than the tunnel's reading, so that no text holding such a key is sent.
    static const QRegularExpression separators(QStringLiteral("[&;?#]"));
    const QStringList items = text.mid(mark + 1).split(separators);
    return std::any_of(items.begin(), items.end(), [](const QString &item) {
        QString key = item.left(item.indexOf(u'='));
        for (int round = 0; round < 8; ++round) {
            const QString decoded = QUrl::fromPercentEncoding(key.toUtf8());
            if (decoded == key) {
                break;
            }
            key = decoded;
        }
        return key.compare(u"username", Qt::CaseInsensitive) == 0 || key.compare(u"password", Qt::CaseInsensitive) == 0;
    });
}

bool isSendableUserName(const QString &user) {
    return !user.isEmpty() && !user.contains(u';') && !user.contains(u'&') && !user.contains(u'#')
            && !user.contains(u'?');
}

bool isSendableLinkKey(const QString &key) {
    QString text = key;
    for (int round = 0; round < 8; ++round) {
        for (QChar c : {u'?', u'#', u'@', u';', u'&', u'='}) {
            if (text.contains(c)) {
                return false;
            }
        }
        const QString decoded = QUrl::fromPercentEncoding(text.toUtf8());
        if (decoded == text) {
            return true;
        }
        text = decoded;
    }
    // Still changing after eight decodings: taken for hiding something.
    return false;
}

QString hostPort(const QString &host, int port) {
    return VelmoraDeepLinkDecoder::endpointAddress(host) + u':' + QString::number(port);
}

QString urlStyleToml(const QString &link) {
    const QUrl url(link);
    const QUrlQuery query(url);
    const QString host = url.host();
    const int port = url.port(443);
    auto value = [&query](const QString &key) {
        return query.queryItemValue(key, QUrl::FullyDecoded);
    };

    QString serverName = value(QStringLiteral("sni"));
    if (!query.hasQueryItem(QStringLiteral("sni"))) {
        serverName = isAddressLike(host) ? BuildSettings::defaultServerName() : host;
    }
    const bool antiDpi = query.hasQueryItem(QStringLiteral("anti_dpi")) ? isTrue(value(QStringLiteral("anti_dpi")))
                                                                        : true;
    // Only the link's own value turns the certificate check off.
    const bool skipVerification = query.hasQueryItem(QStringLiteral("skip_verification"))
            && isTrue(value(QStringLiteral("skip_verification")));
    auto flag = [](bool on) {
        return on ? QStringLiteral("true") : QStringLiteral("false");
    };

    QString toml;
    toml += QStringLiteral("vpn_mode = \"general\"\n"
                           "loglevel = \"info\"\n"
                           "killswitch_enabled = false\n"
                           "post_quantum_group_enabled = false\n"
                           "exclusions = []\n"
                           "\n"
                           "[endpoint]\n");
    toml += QStringLiteral("hostname = ") + quoted(serverName) + u'\n';
    toml += QStringLiteral("addresses = [") + quoted(hostPort(host, port)) + QStringLiteral("]\n");
    toml += QStringLiteral("has_ipv6 = false\n");
    toml += QStringLiteral("username = ") + quoted(value(QStringLiteral("username"))) + u'\n';
    toml += QStringLiteral("password = ") + quoted(value(QStringLiteral("password"))) + u'\n';
    toml += QStringLiteral("client_random = \"\"\n");
    toml += QStringLiteral("custom_sni = ") + quoted(serverName) + u'\n';
    toml += QStringLiteral("skip_verification = ") + flag(skipVerification) + u'\n';
    toml += QStringLiteral("certificate = \"\"\n");
    toml += QStringLiteral("upstream_protocol = \"http2\"\n");
    toml += QStringLiteral("anti_dpi = ") + flag(antiDpi) + u'\n';
    toml += QStringLiteral("dns_upstreams = [") + quoted(BuildSettings::publicDnsResolver()) + QStringLiteral("]\n");
    toml += QStringLiteral("name = \"Server\"\n");
    toml += u'\n';
    toml += LISTENER_TUN_LINES.mid(1);
    return toml;
}

QString fromStoredConfig(const QString &config) {
    const QString text = config.trimmed();
    if (isUrlStyleLink(text)) {
        return urlStyleToml(text);
    }
    if (LinkSource::isAppLink(text)) {
        return VelmoraDeepLinkDecoder::decodeUri(text).value_or(QString());
    }
    return text;
}

QString exclusionHostName(const QString &name) {
    QString text = name.trimmed();
    if (text.endsWith(u'.')) {
        text.chop(1);
    }
    if (text.isEmpty()) {
        return {};
    }
    const QString ace = QString::fromLatin1(QUrl::toAce(text)).toLower();
    if (ace.isEmpty() || ace.size() > 253) {
        return {};
    }
    const QStringList labels = ace.split(u'.');
    if (labels.size() < 2) {
        return {};
    }
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-')) {
            return {};
        }
        for (QChar c : label) {
            if (!(c >= u'a' && c <= u'z') && !c.isDigit() && c != u'-') {
                return {};
            }
        }
    }
    return ace;
}

// Line by line, the first rule that applies (keys are matched whole, bare or quoted alike,
// headers without their comment; lines inside a value that spans lines are copied and never
// read as keys):
// - "exclusions" (any table): our exclusion list; "post_quantum_group_enabled": false;
// - a table header: copied, except a bare "[listener]" whose next real line is
//   "[listener.tun]";
// - a top-level dns_upstreams line: taken out (written again once, below);
// - inside [endpoint]: hostname, custom_sni, has_ipv6, upstream_protocol and (with a server
//   address) addresses are ours; dns_upstreams is taken out; skip_verification and every
//   other key stay as they are;
// - anything else is copied.
// Then: missing hostname, custom_sni and skip_verification (false) go under [endpoint];
// one top-level dns_upstreams line above the first table header, which the client reads
// only there; the global lines in front when vpn_mode is missing; a [listener.tun] table
// at the end when there is no listener sub-table.
// Refused (empty result, `error` set): a value of one of those keys that spans lines, and
// [endpoint] or [listener] given as an inline table or dotted keys.
QString sanitizeVpnToml(const QString &config, const QString &serverAddress, int port, const QString &sniHost,
        const QStringList &exclusions, QStringList *refused, QString *error) {
    QStringList lines = config.split(u'\n');
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }
    const QList<LineKind> kinds = classify(lines);

    QString serverName = sniHost.isEmpty() ? BuildSettings::defaultServerName() : sniHost;
    if (isAddressLike(serverName) || serverName == u"localhost" || serverName == u"127.0.0.1") {
        serverName = BuildSettings::defaultServerName();
    }
    const bool dropListener = dropsBareListener(lines, kinds);

    QStringList hosts;
    for (const QString &entry : exclusions) {
        const QString host = exclusionHostName(entry);
        if (host.isEmpty()) {
            if (refused != nullptr) {
                refused->append(entry);
            }
        } else if (!hosts.contains(host)) {
            hosts << host;
        }
    }
    const QString exclusionLine = QStringLiteral("exclusions = ") + quotedList(hosts);

    QStringList out;
    bool seenHeader = false;
    bool inEndpoint = false;
    bool inListener = false;
    bool hasListener = false;
    qsizetype firstHeader = -1;
    qsizetype endpointHeader = -1;
    bool wroteHostname = false;
    bool wroteCustomSni = false;
    bool wroteSkipVerification = false;
    std::optional<QString> topLevelDns;
    std::optional<QString> endpointDns;
    auto refuse = [error](qsizetype index, const QString &why) {
        if (error != nullptr) {
            *error = QStringLiteral("The connection configuration cannot be rewritten: %1 (line %2)")
                             .arg(why)
                             .arg(index + 1);
        }
        return QString();
    };

    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const LineKind &kind = kinds[i];
        const QString &k = kind.key;
        if (kind.continuation) {
            out << line;
            continue;
        }
        if (kind.opensValue
                && (rewrittenAnywhere(k) || (!seenHeader && k == u"dns_upstreams")
                        || (inEndpoint && rewrittenInEndpoint(k)))) {
            return refuse(i, QStringLiteral("the value of %1 spans lines").arg(k));
        }
        if (!seenHeader && namesRewrittenTable(k)) {
            return refuse(i, QStringLiteral("%1 is not given as a table of its own").arg(k));
        }
        if (k == u"exclusions") {
            out << exclusionLine;
        } else if (k == u"post_quantum_group_enabled") {
            out << QStringLiteral("post_quantum_group_enabled = false");
        } else if (!kind.header.isEmpty()) {
            const QString &h = kind.header;
            seenHeader = true;
            inEndpoint = false;
            if (h == u"[listener]" && dropListener) {
                continue;
            }
            if (firstHeader < 0) {
                firstHeader = out.size();
            }
            if (h == u"[endpoint]") {
                inEndpoint = true;
                if (endpointHeader < 0) {
                    endpointHeader = out.size();
                }
            }
            // A bare [listener] table holds no listener: only one of its sub-tables does,
            // as a table of its own or inline ("socks = { ... }").
            hasListener = hasListener || h.startsWith(u"[listener.");
            inListener = h == u"[listener]";
            out << line;
        } else if (inListener && (k == u"tun" || k == u"socks" || k.startsWith(u"tun.") || k.startsWith(u"socks."))) {
            hasListener = true;
            out << line;
        } else if (!seenHeader && k == u"dns_upstreams") {
            topLevelDns = topLevelDns.value_or(line);
        } else if (inEndpoint) {
            if (k == u"hostname") {
                out << QStringLiteral("hostname = ") + quoted(serverName);
                wroteHostname = true;
            } else if (k == u"custom_sni") {
                out << QStringLiteral("custom_sni = ") + quoted(BuildSettings::coverDomain());
                wroteCustomSni = true;
            } else if (k == u"dns_upstreams") {
                endpointDns = endpointDns.value_or(line.trimmed());
            } else if (k == u"skip_verification") {
                out << line;
                wroteSkipVerification = true;
            } else if (k == u"has_ipv6") {
                out << QStringLiteral("has_ipv6 = false");
            } else if (k == u"upstream_protocol") {
                out << QStringLiteral("upstream_protocol = \"http2\"");
            } else if (k == u"addresses" && !serverAddress.isEmpty()) {
                out << QStringLiteral("addresses = [") + quoted(hostPort(serverAddress, port)) + u']';
            } else {
                out << line;
            }
        } else {
            out << line;
        }
    }

    if (endpointHeader >= 0) {
        if (!wroteHostname) {
            out.insert(endpointHeader + 1, QStringLiteral("hostname = ") + quoted(serverName));
        }
        if (!wroteCustomSni) {
            out.insert(endpointHeader + 1, QStringLiteral("custom_sni = ") + quoted(BuildSettings::coverDomain()));
        }
        if (!wroteSkipVerification) {
            out.insert(endpointHeader + 1, QStringLiteral("skip_verification = false"));
        }
    }

    // The link decoder writes the one built-in resolver when its link names none.
    const QString decoderFallback = QStringLiteral("dns_upstreams = [") + quoted(BuildSettings::publicDnsResolver()) + u']';
    QString dnsLine = QStringLiteral("dns_upstreams = ") + quotedList(BuildSettings::publicDnsResolvers());
    if (topLevelDns.has_value()) {
        dnsLine = *topLevelDns;
    } else if (endpointDns.has_value() && *endpointDns != decoderFallback) {
        dnsLine = *endpointDns;
    }
    // Above the first header, before the blank lines that lead to it.
    qsizetype dnsAt = firstHeader >= 0 ? firstHeader : out.size();
    while (dnsAt > 0 && out[dnsAt - 1].trimmed().isEmpty()) {
        --dnsAt;
    }
    out.insert(dnsAt, dnsLine);

    QString text;
    for (const QString &line : out) {
        text += line + u'\n';
    }
    if (!text.contains(u"vpn_mode")) {
        text.prepend(QStringLiteral("vpn_mode = \"general\"\n"
                                    "loglevel = \"info\"\n"
                                    "killswitch_enabled = false\n"
                                    "post_quantum_group_enabled = false\n")
                + exclusionLine + QStringLiteral("\n\n"));
    }
    if (!hasListener) {
        text += LISTENER_TUN_LINES;
    }
    return text;
}

} // namespace TunnelConfigText
