/*
 * Serves the app's built-in values through getters that prefer a run-time override. The setters
 * write into one process-wide Overrides object, and a getter falls back to its PLIVANE_ macro
 * while its field there is empty. Version and build number have no override.
 */
#include "services/build_settings.h"

#include "app_build_config.h"

namespace {

struct Overrides {
    QString defaultServerName;
    QString coverDomain;
    QStringList publicDnsResolvers;
    QString defaultBackendUrl;
};

Overrides &overrides() {
    static Overrides o;
    return o;
}

QString orBuiltIn(const QString &value, const char *builtIn) {
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}

} // namespace

namespace BuildSettings {

QString defaultServerName() {
    return orBuiltIn(overrides().defaultServerName, PLIVANE_DEFAULT_SERVER_NAME);
}

QString coverDomain() {
    return orBuiltIn(overrides().coverDomain, PLIVANE_COVER_DOMAIN);
}

QStringList publicDnsResolvers() {
    if (!overrides().publicDnsResolvers.isEmpty()) {
        return overrides().publicDnsResolvers;
    }
    static const char *const builtIn[] = {PLIVANE_PUBLIC_DNS_LIST};
    QStringList list;
    for (const char *d : builtIn) {
        list << QString::fromUtf8(d);
    }
    return list;
}

QString publicDnsResolver() {
    // constFirst needs a non-empty list, and it gets one: an empty override falls back to the
    // built-in array, which has at least one entry.
    return publicDnsResolvers().constFirst();
}

QString defaultBackendUrl() {
    return orBuiltIn(overrides().defaultBackendUrl, PLIVANE_DEFAULT_BACKEND_URL);
}

QString appVersion() {
    return QStringLiteral(PLIVANE_APP_VERSION);
}

QString appBuild() {
    return QStringLiteral(PLIVANE_APP_BUILD);
}

void setDefaultServerName(const QString &value) {
    overrides().defaultServerName = value;
}

void setCoverDomain(const QString &value) {
    overrides().coverDomain = value;
}

void setPublicDnsResolvers(const QStringList &value) {
    overrides().publicDnsResolvers = value;
}

void setDefaultBackendUrl(const QString &value) {
    overrides().defaultBackendUrl = value;
}

void reset() {
    // A fresh Overrides has all its fields empty, which the getters read as built-in.
    overrides() = Overrides{};
}

} // namespace BuildSettings
