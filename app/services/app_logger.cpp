/*
 * Keeps recent log lines in memory, echoes them to the console and turns them into a text report.
 * Entries are formed and stored in log(); the report reads them without changing them. No lock
 * guards m_entries, so calls belong on one thread.
 */
#include "services/app_logger.h"

#include <QClipboard>
#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QSysInfo>

#include "services/build_settings.h"
#include "services/log_text.h"

AppLogger &AppLogger::instance() {
    static AppLogger logger;
    return logger;
}

void AppLogger::log(const QString &message, const QString &level) {
    const QString entry = QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))
            + QStringLiteral("] [") + LogText::escaped(level) + QStringLiteral("] ") + LogText::escaped(message);
    m_entries.append(entry);
    // Removing one entry is enough because each call adds one: at 1001 the oldest goes and 1000
    // remain.
    if (m_entries.size() > MAX_ENTRIES) {
        m_entries.removeFirst();
    }
    // noquote() keeps qInfo() from putting the entry in quotes and escaping it a second time.
    qInfo().noquote() << entry;
    // Emitted once the list is in its final state. A directly connected slot must not log, or it
    // would call itself without end.
    Q_EMIT changed();
}

void AppLogger::clear() {
    m_entries.clear();
    Q_EMIT changed();
}

QString AppLogger::getFormattedLogs(const std::optional<QString> &deviceId, const QString &protocol,
        const std::optional<QString> &selectedServer) const {
    QString r;
    auto line = [&r](const QString &text) {
        r += text;
        r += QLatin1Char('\n');
    };
    line(QStringLiteral("=== PLIVANE VPN DIAGNOSTIC LOGS ==="));
    line(QStringLiteral("Timestamp: ") + QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    line(QStringLiteral("Platform: linux (") + QSysInfo::prettyProductName() + QLatin1Char(')'));
    // Both values go into one arg() call, so a "%2" inside the version would not be replaced by
    // the build.
    line(QStringLiteral("App Version: %1 (Build %2)").arg(BuildSettings::appVersion(), BuildSettings::appBuild()));
    if (selectedServer.has_value()) {
        line(QStringLiteral("Selected Server: ") + LogText::escaped(*selectedServer));
    }
    line(QStringLiteral("Protocol: ") + LogText::escaped(protocol));
    if (deviceId.has_value()) {
        line(QStringLiteral("Device ID: ") + LogText::escaped(*deviceId));
    }
    line(QString(33, QLatin1Char('=')));
    line(QString());
    if (m_entries.isEmpty()) {
        line(QStringLiteral("(No log entries recorded yet)"));
    }
    for (const QString &entry : m_entries) {
        line(entry);
    }
    return r;
}

void AppLogger::copyLogsToClipboard(const std::optional<QString> &deviceId, const QString &protocol,
        const std::optional<QString> &selectedServer) const {
    QGuiApplication::clipboard()->setText(getFormattedLogs(deviceId, protocol, selectedServer));
}
