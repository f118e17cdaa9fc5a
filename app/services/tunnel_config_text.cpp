#include "services/tunnel_config_text.h"

#include <QUrl>
#include <QUrlQuery>

#include <optional>

#include "services/build_settings.h"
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

/// The key of a "key = value" line, trimmed; empty for other lines.
QString keyOf(const QString &trimmed) {
    qsizetype eq = trimmed.indexOf(u'=');
    return eq < 0 ? QString() : trimmed.left(eq).trimmed();
}

/// Whether the bare "[listener]" header goes: its next line that is neither empty nor a
/// comment is "[listener.tun]".
bool dropsBareListener(const QStringList &lines) {
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() != u"[listener]") {
            continue;
        }
        for (qsizetype j = i + 1; j < lines.size(); ++j) {
            const QString t = lines[j].trimmed();
            if (!t.isEmpty() && !isComment(t)) {
                return t == u"[listener.tun]";
            }
        }
        return false;
    }
    return false;
}

} // namespace

bool isUrlStyleLink(const QString &text) {
    return (text.startsWith(u"vl://") || text.startsWith(u"plivane://")) && text.contains(u'?')
            && text.contains(u"username=");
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
    if (text.startsWith(u"vl://") || text.startsWith(u"plivane://")) {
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

// Line by line, the first rule that applies:
// - "exclusions =" (any table): our exclusion list; "post_quantum_group_enabled =": false;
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
// at the end when there is no listener table at all.
QString sanitizeVpnToml(const QString &config, const QString &serverAddress, int port, const QString &sniHost,
        const QStringList &exclusions, QStringList *refused) {
    QStringList lines = config.split(u'\n');
    if (lines.size() > 1 && lines.last().isEmpty()) {
        lines.removeLast();
    }

    QString serverName = sniHost.isEmpty() ? BuildSettings::defaultServerName() : sniHost;
    if (isAddressLike(serverName) || serverName == u"localhost" || serverName == u"127.0.0.1") {
        serverName = BuildSettings::defaultServerName();
    }
    const bool dropListener = dropsBareListener(lines);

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
    bool hasListener = false;
    qsizetype firstHeader = -1;
    qsizetype endpointHeader = -1;
    bool wroteHostname = false;
    bool wroteCustomSni = false;
    bool wroteSkipVerification = false;
    std::optional<QString> topLevelDns;
    std::optional<QString> endpointDns;

    for (const QString &line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith(u"exclusions =")) {
            out << exclusionLine;
        } else if (t.startsWith(u"post_quantum_group_enabled =")) {
            out << QStringLiteral("post_quantum_group_enabled = false");
        } else if (t.startsWith(u'[')) {
            seenHeader = true;
            inEndpoint = false;
            if (t == u"[listener]" && dropListener) {
                continue;
            }
            if (firstHeader < 0) {
                firstHeader = out.size();
            }
            if (t == u"[endpoint]") {
                inEndpoint = true;
                if (endpointHeader < 0) {
                    endpointHeader = out.size();
                }
            }
            hasListener = hasListener || t == u"[listener]" || t.startsWith(u"[listener.");
            out << line;
        } else if (!seenHeader && keyOf(t) == u"dns_upstreams") {
            topLevelDns = topLevelDns.value_or(line);
        } else if (inEndpoint) {
            if (t.startsWith(u"hostname")) {
                out << QStringLiteral("hostname = ") + quoted(serverName);
                wroteHostname = true;
            } else if (t.startsWith(u"custom_sni")) {
                out << QStringLiteral("custom_sni = ") + quoted(BuildSettings::coverDomain());
                wroteCustomSni = true;
            } else if (t.startsWith(u"dns_upstreams")) {
                endpointDns = endpointDns.value_or(t);
            } else if (t.startsWith(u"skip_verification")) {
                out << line;
                wroteSkipVerification = true;
            } else if (t.startsWith(u"has_ipv6")) {
                out << QStringLiteral("has_ipv6 = false");
            } else if (t.startsWith(u"upstream_protocol")) {
                out << QStringLiteral("upstream_protocol = \"http2\"");
            } else if (t.startsWith(u"addresses") && !serverAddress.isEmpty()) {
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
