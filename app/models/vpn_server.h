#pragma once

#include <functional>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// One server of the backend's list.
struct VPNServer {
    QString id;
    QString name;
    QString hostname;
    QString ipAddress;
    int port = 443;
    QString country;
    QString countryCode = QStringLiteral("US");
    std::optional<QString> flagEmoji;
    bool isActive = true;
    bool isMaintenance = false;
    int maxUsers = 100;
    int currentUsers = 0;
    std::optional<double> cpuUsage;
    std::optional<double> ramUsage;
    int pingMs = -1; // -1: unknown or unreachable

    /// The longest name or country kept, in UTF-16 units.
    static constexpr qsizetype kMaxTextLength = 100;

    /// Reads one server object; a longer name or country is cut at kMaxTextLength, never
    /// inside a surrogate pair. An absent key (or null) takes its default; a value of the wrong
    /// JSON type (or a fractional or out-of-range integer) fails with a text in *error.
    static std::optional<VPNServer> fromJson(const QJsonObject &json, QString *error = nullptr);

    /// The most servers a list keeps.
    static constexpr qsizetype kMaxListSize = 1000;

    /// Reads a whole list: fails (std::nullopt, text in *error) when any element is not an
    /// object or any server fails. Keeps the first kMaxListSize servers and logs one line when
    /// there are more; the rest are not read, except to find the first that `keep` takes
    /// (the chosen server) when none of those kept is: it then takes the last one's place.
    static std::optional<QList<VPNServer>> listFromJson(const QJsonArray &array, QString *error = nullptr,
                                                        const std::function<bool(const VPNServer &)> &keep = {});

    /// 0 when maxUsers is 0, else currentUsers / maxUsers * 100 rounded half away from zero.
    int loadPercent() const;

    bool usable() const { return isActive && !isMaintenance; }

    bool operator==(const VPNServer &) const = default;
};
