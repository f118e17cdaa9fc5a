#pragma once

#include <QString>
#include <QStringList>

// The app's built-in values, fixed at build time (CMake cache variables PLIVANE_*) and
// replaceable at run time, so that tests can point them at loopback.
namespace BuildSettings {

/// Host name of the service's default VPN endpoint.
QString defaultServerName();
/// Public web-site domain written as custom_sni of a sanitized configuration.
QString coverDomain();
/// Public DNS resolver addresses ("host:port"); never empty.
QStringList publicDnsResolvers();
/// The first of publicDnsResolvers(): written where a single resolver goes.
QString publicDnsResolver();
/// Default backend address: scheme, host and optional port, no trailing slash.
QString defaultBackendUrl();
/// "1.0.0" and "1" in the diagnostic report's "App Version: 1.0.0 (Build 1)".
QString appVersion();
QString appBuild();

/// Replace values for the rest of the process; an empty text (or list) restores the
/// built-in value.
void setDefaultServerName(const QString &value);
void setCoverDomain(const QString &value);
void setPublicDnsResolvers(const QStringList &value);
void setDefaultBackendUrl(const QString &value);
/// Restores every built-in value.
void reset();

} // namespace BuildSettings
