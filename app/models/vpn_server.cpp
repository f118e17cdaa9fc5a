/*
 * Turns the backend's JSON into VPNServer values and rejects data of the wrong shape with a text
 * that says why. fromJson() reads one object through a Reader, which leaves defaults in place for
 * absent keys and remembers the first error. listFromJson() applies it to each element up to a
 * size limit, and one bad server among these fails the whole list.
 */
#include "models/vpn_server.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "services/app_logger.h"

namespace {

// Reads typed fields out of one JSON object. A failed read leaves its field untouched and reading
// goes on, so the caller checks error once, after the last field.
struct Reader {
    // A reference only: the object must outlive the Reader.
    const QJsonObject &json;
    QString error;

    // Returns the value when present and not null; sets error on a wrong type.
    bool present(const char *key, QJsonValue::Type type, QJsonValue *out) {
        QJsonValue v = json.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            return false;
        }
        if (v.type() != type) {
            // The first error is kept; later ones do not overwrite it.
            if (error.isEmpty()) {
                error = QStringLiteral("wrong type for \"%1\"").arg(QLatin1String(key));
            }
            return false;
        }
        *out = v;
        return true;
    }

    void text(const char *key, QString *field) {
        QJsonValue v;
        if (present(key, QJsonValue::String, &v)) {
            *field = v.toString();
        }
    }

    void optionalText(const char *key, std::optional<QString> *field) {
        QJsonValue v;
        if (present(key, QJsonValue::String, &v)) {
            *field = v.toString();
        }
    }

    void boolean(const char *key, bool *field) {
        QJsonValue v;
        if (present(key, QJsonValue::Bool, &v)) {
            *field = v.toBool();
        }
    }

    // JSON numbers are doubles, so the value is checked before the cast: 443.0 passes, 443.5 fails
    // on floor(), and 3000000000 fails as larger than an int. Casting an out-of-range double to
    // int would be undefined behaviour.
    void integer(const char *key, int *field) {
        QJsonValue v;
        if (!present(key, QJsonValue::Double, &v)) {
            return;
        }
        double d = v.toDouble();
        if (std::floor(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
            if (error.isEmpty()) {
                error = QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(key));
            }
            return;
        }
        *field = int(d);
    }

    void number(const char *key, std::optional<double> *field) {
        QJsonValue v;
        if (present(key, QJsonValue::Double, &v)) {
            *field = v.toDouble();
        }
    }
};

// The first kMaxTextLength UTF-16 units of a text, one less where the cut would split a
// surrogate pair.
QString cutServerText(const QString &text) {
    if (text.size() <= VPNServer::kMaxTextLength) {
        return text;
    }
    qsizetype n = VPNServer::kMaxTextLength;
    // Unit n - 1 is the last one kept and unit n the first one cut; if they form a pair, both go
    // and 99 units remain.
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) {
        --n;
    }
    return text.left(n);
}

} // namespace

std::optional<VPNServer> VPNServer::fromJson(const QJsonObject &json, QString *error) {
    VPNServer s;
    Reader r{json, {}};
    r.text("id", &s.id);
    r.text("name", &s.name);
    r.text("hostname", &s.hostname);
    r.text("ip_address", &s.ipAddress);
    r.integer("port", &s.port);
    // A port too large is an error, while zero or a negative one falls back to 443 in the branch
    // below.
    if (s.port > 65535 && r.error.isEmpty()) {
        r.error = QStringLiteral("\"port\" is not a port number");
    } else if (s.port <= 0) {
        // As the latency probe reads it.
        s.port = 443;
    }
    r.text("country", &s.country);
    r.text("country_code", &s.countryCode);
    r.optionalText("flag_emoji", &s.flagEmoji);
    r.boolean("is_active", &s.isActive);
    r.boolean("is_maintenance", &s.isMaintenance);
    r.integer("max_users", &s.maxUsers);
    r.integer("current_users", &s.currentUsers);
    r.number("cpu_usage", &s.cpuUsage);
    r.number("ram_usage", &s.ramUsage);
    r.integer("ping_ms", &s.pingMs);
    // Cut only after reading, so length is never a reason to reject a server.
    s.name = cutServerText(s.name);
    s.country = cutServerText(s.country);
    if (!r.error.isEmpty()) {
        if (error) {
            *error = r.error;
        }
        return std::nullopt;
    }
    return s;
}

std::optional<QList<VPNServer>> VPNServer::listFromJson(const QJsonArray &array, QString *error,
                                                        const std::function<bool(const VPNServer &)> &keep) {
    // 1200 elements give kept = 1000; a shorter list is kept whole.
    const qsizetype kept = std::min<qsizetype>(array.size(), kMaxListSize);
    QList<VPNServer> out;
    out.reserve(kept);
    for (qsizetype i = 0; i < kept; ++i) {
        QString why;
        std::optional<VPNServer> s;
        if (array.at(i).isObject()) {
            s = fromJson(array.at(i).toObject(), &why);
        } else {
            why = QStringLiteral("not an object");
        }
        if (!s) {
            if (error) {
                *error = QStringLiteral("server %1: %2").arg(i).arg(why);
            }
            return std::nullopt;
        }
        out.append(*s);
    }
    if (kept < array.size()) {
        QString chosen;
        // Searches the rest only if the caller gave a `keep` and no kept server satisfies it. out
        // must not be empty, since last() is written below.
        if (keep && !out.isEmpty() && std::none_of(out.begin(), out.end(), keep)) {
            for (qsizetype i = kept; i < array.size(); ++i) {
                std::optional<VPNServer> s;
                if (array.at(i).isObject()) {
                    s = fromJson(array.at(i).toObject());
                }
                // Past the limit a malformed element is skipped instead of failing the list.
                if (s && keep(*s)) {
                    // The list stays at kMaxListSize. With the chosen server at index 1100, it
                    // takes index 999 and the log calls it number 1101.
                    out.last() = std::move(*s);
                    chosen = QStringLiteral(" (the chosen server, number %1, in place of the last)").arg(i + 1);
                    break;
                }
            }
        }
        AppLogger::instance().warn(QStringLiteral("The server list holds %1 servers: %2 are kept%3, %4 dropped")
                                           .arg(array.size())
                                           .arg(kept)
                                           .arg(chosen)
                                           .arg(array.size() - kept));
    }
    return out;
}

// 1 user of 8 is 12.5 and gives 13. The result is not capped: 150 users of 100 give 150.
int VPNServer::loadPercent() const {
    // Avoids a division by zero.
    if (maxUsers == 0) {
        return 0;
    }
    return int(std::lround(double(currentUsers) / double(maxUsers) * 100.0));
}
