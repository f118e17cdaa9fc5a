#pragma once

#include <memory>

#include <QSettings>
#include <QString>

// The per-user preference store: an INI file in the user's XDG configuration directory
// ($XDG_CONFIG_HOME, else ~/.config) under "plivane-vpn". Secrets are not kept here (see
// SecretStore).
namespace Preferences {

/// The configuration directory of the app: <XDG config>/plivane-vpn.
QString directory();
/// The preference file: directory() + "/settings.ini".
QString filePath();
/// A settings object on filePath(); each holder keeps its own and syncs after writing.
std::unique_ptr<QSettings> open();

} // namespace Preferences
