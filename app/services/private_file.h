#pragma once

#include <QByteArray>
#include <QString>

// Writes `data` to `path` through a temporary file of mode 0600 beside it, synced and then
// renamed over `path`: no reader sees a partial or wider file, and a link at `path` is
// replaced, never followed. On failure returns false with errno set and leaves no
// temporary file behind.
bool writePrivateFile(const QString &path, const QByteArray &data);
