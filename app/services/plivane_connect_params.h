#pragma once

#include <QString>
#include <QStringList>

/// The input of one connect of the tunnel service.
struct PlivaneConnectParams {
    /// The address the client dials (an IPv4 or IPv6 literal, or a host name); empty keeps
    /// the addresses of `config`.
    QString serverAddress;
    /// The endpoint port.
    int port = 443;
    /// The TLS server name; empty means the default server name.
    QString sniHost;
    /// The stored configuration: a TOML document, a binary connection link or a URL-style link.
    QString config;
    /// Host names that bypass the tunnel; entries that are not host names are left out.
    QStringList exclusions;
};
