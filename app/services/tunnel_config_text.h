#pragma once

// The client's TOML text from a stored connection configuration, and the rewrite every
// configuration gets before it is written.

#include <QString>
#include <QStringList>

namespace TunnelConfigText {

/// True for "vl://..." or "plivane://..." text, not a binary link ("vl://?", "plivane://?"),
/// that has a "username" or a "password" item after its first '?' or '#': items split at
/// '&', ';', '?' or '#', keys percent-decoded until they stay the same, in any case.
bool isUrlStyleLink(const QString &text);

/// Whether a link's user name, as its query reads, may go to the backend: not empty and
/// holding no separator behind which more of the link (its password) could hide.
bool isSendableUserName(const QString &user);
/// Whether what is left of a link after its prefix may go to the backend as a key: it holds
/// none of '?', '#', '@', ';', '&', '=' and no percent-encoding of them, however often encoded.
bool isSendableLinkKey(const QString &key);

/// The TOML of a URL-style link "vl://HOST[:PORT]?username=..&password=..[&sni=..]
/// [&anti_dpi=..][&skip_verification=..]"; port 443 when the link gives none.
QString urlStyleToml(const QString &link);

/// The TOML text of a stored configuration (blanks around it ignored): a URL-style link,
/// a binary link through the link decoder, or the text itself. Empty when a link cannot be
/// decoded or the text is empty.
QString fromStoredConfig(const QString &config);

/// "host:port", with an IPv6 literal in brackets.
QString hostPort(const QString &host, int port);

/// The ASCII form of a host name (an international name through its ACE form), lower
/// case and without a trailing dot; empty when `name` is not a host name of LDH labels
/// with at least one dot.
QString exclusionHostName(const QString &name);

/// The configuration as the client must get it: our server name, address, exclusions,
/// resolvers, protocol and TUN listener, line by line (see the .cpp). Exclusions that are
/// not host names are left out and listed in `refused` when given. Empty, with the reason in
/// `error`, for a text the rewrite cannot handle (a rewritten key's value over several
/// lines, an inline [endpoint] or [listener] table).
QString sanitizeVpnToml(const QString &config, const QString &serverAddress, int port, const QString &sniHost,
        const QStringList &exclusions, QStringList *refused = nullptr, QString *error = nullptr);

} // namespace TunnelConfigText
