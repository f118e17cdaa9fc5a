/*
 * Picks a connection link out of the program arguments and holds one such link for the whole
 * process until take() empties it.
 */
#include "services/startup_link.h"

#include <utility>

#include "services/link_source.h"

namespace StartupLink {

namespace {
// The static is built on first use, so callers need not care about initialization order.
QString &value() {
    static QString link;
    return link;
}
} // namespace

QString fromArguments(const QStringList &arguments) {
    for (const QString &argument : arguments) {
        const QString trimmed = argument.trimmed();
        if (LinkSource::isAppLink(trimmed)) {
            return trimmed;
        }
    }
    return QString();
}

void set(const QString &link) { value() = link; }

QString pending() { return value(); }

QString take() { return std::exchange(value(), QString()); }

} // namespace StartupLink
