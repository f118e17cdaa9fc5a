#pragma once

#include <optional>

#include <QObject>
#include <QStringList>

// The app's in-memory log, shown by the logs screen and copied as a diagnostic report.
// One instance per process; lives on the app's event loop. Every change emits changed().
class AppLogger : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MAX_ENTRIES = 1000;

    static AppLogger &instance();

    /// Appends "[HH:MM:SS.mmm] [level] message" (local time), dropping the oldest entry
    /// beyond MAX_ENTRIES, and prints it to the console. Line breaks and other control
    /// characters of the message show escaped (LogText::escaped): an entry is one line.
    void log(const QString &message, const QString &level = QStringLiteral("INFO"));
    void info(const QString &message) { log(message, QStringLiteral("INFO")); }
    void warn(const QString &message) { log(message, QStringLiteral("WARN")); }
    void error(const QString &message) { log(message, QStringLiteral("ERROR")); }

    /// A copy of the entries, oldest first.
    QStringList logs() const { return m_entries; }
    void clear();

    /// The diagnostic report: a header (device id and server lines only when given), an
    /// empty line and every entry, or "(No log entries recorded yet)"; each line ends in LF.
    /// The header's values show escaped, as entries do.
    QString getFormattedLogs(const std::optional<QString> &deviceId, const QString &protocol,
            const std::optional<QString> &selectedServer) const;
    /// Puts getFormattedLogs() on the clipboard.
    void copyLogsToClipboard(const std::optional<QString> &deviceId, const QString &protocol,
            const std::optional<QString> &selectedServer) const;

Q_SIGNALS:
    void changed();

private:
    AppLogger() = default;

    QStringList m_entries;
};
