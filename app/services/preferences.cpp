/*
 * Derives the preference file's path from Qt's generic configuration location; paths are computed
 * on each call, and each open() returns a separate object.
 */
#include "services/preferences.h"

#include <QStandardPaths>

namespace Preferences {

QString directory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/plivane-vpn");
}

QString filePath() {
    return directory() + QStringLiteral("/settings.ini");
}

std::unique_ptr<QSettings> open() {
    return std::make_unique<QSettings>(filePath(), QSettings::IniFormat);
}

} // namespace Preferences
