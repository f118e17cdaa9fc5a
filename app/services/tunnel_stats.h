#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <optional>

/// The tunnel service's connection state.
enum class TunnelState { connecting, connected, disconnecting, disconnected, error };

/// An immutable snapshot of the tunnel: state, traffic figures and error text.
///
/// The figures are the byte counters of the client's TUN device. `hasTraffic()` is false
/// when no counters could be read (no device named by the client, a device in another
/// network namespace, not connected): then both counts are 0 and screens show no figures.
class TunnelStats {
public:
    /// The fields `copyWith` replaces; an unset field keeps its value, except the error
    /// message, which is always taken from here (unset clears it).
    struct Changes {
        std::optional<TunnelState> state = std::nullopt;
        std::optional<qint64> bytesIn = std::nullopt;
        std::optional<qint64> bytesOut = std::nullopt;
        std::optional<bool> hasTraffic = std::nullopt;
        std::optional<QString> errorMessage = std::nullopt;
    };

    /// The initial snapshot: disconnected, 0, 0, no figures, no error message.
    TunnelStats() = default;
    TunnelStats(TunnelState state, qint64 bytesIn, qint64 bytesOut, std::optional<QString> errorMessage = {},
            bool hasTraffic = false);

    TunnelState state() const { return m_state; }
    /// Bytes received through the tunnel (0 without figures).
    qint64 bytesIn() const { return m_bytesIn; }
    /// Bytes sent through the tunnel (0 without figures).
    qint64 bytesOut() const { return m_bytesOut; }
    /// True when bytesIn and bytesOut are real counters of the tunnel device.
    bool hasTraffic() const { return m_hasTraffic; }
    /// The error text of an `error` snapshot; none otherwise.
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    TunnelStats copyWith(const Changes &changes) const;

    bool operator==(const TunnelStats &other) const = default;

private:
    TunnelState m_state = TunnelState::disconnected;
    qint64 m_bytesIn = 0;
    qint64 m_bytesOut = 0;
    std::optional<QString> m_errorMessage;
    bool m_hasTraffic = false;
};

/// "connecting", "connected", ... for logs and test messages.
QString tunnelStateName(TunnelState state);

Q_DECLARE_METATYPE(TunnelStats)
