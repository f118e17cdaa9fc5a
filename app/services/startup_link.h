#pragma once

#include <QString>
#include <QStringList>

// The connection link the app was started with, kept for the first main screen: the app
// root sets it, the main screen shown first takes it.
namespace StartupLink {

/// The first argument that, trimmed, begins with "plivane://" or "vl://", trimmed; else "".
QString fromArguments(const QStringList &arguments);
void set(const QString &link);
QString pending();
/// The pending link, cleared at once so that no later screen imports it again.
QString take();

} // namespace StartupLink
