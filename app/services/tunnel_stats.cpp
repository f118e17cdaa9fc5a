/*
 * Builds tunnel snapshots, derives changed copies from them without touching the source, and turns
 * states into fixed lowercase names.
 */
#include "services/tunnel_stats.h"

TunnelStats::TunnelStats(TunnelState state, qint64 bytesIn, qint64 bytesOut, std::optional<QString> errorMessage,
        bool hasTraffic)
        : m_state(state)
        , m_bytesIn(bytesIn)
        , m_bytesOut(bytesOut)
        , m_errorMessage(std::move(errorMessage))
        , m_hasTraffic(hasTraffic) {
}

TunnelStats TunnelStats::copyWith(const Changes &changes) const {
    // Fields are not checked against each other: hasTraffic = false alone keeps the old counts, so
    // pass zeros with it. From (error, 10, 20, "x"), changing only the state to connected gives
    // 10, 20 and no message.
    return TunnelStats(changes.state.value_or(m_state), changes.bytesIn.value_or(m_bytesIn),
            changes.bytesOut.value_or(m_bytesOut), changes.errorMessage, changes.hasTraffic.value_or(m_hasTraffic));
}

QString tunnelStateName(TunnelState state) {
    switch (state) {
    case TunnelState::connecting:
        return QStringLiteral("connecting");
    case TunnelState::connected:
        return QStringLiteral("connected");
    case TunnelState::disconnecting:
        return QStringLiteral("disconnecting");
    case TunnelState::disconnected:
        return QStringLiteral("disconnected");
    case TunnelState::error:
        return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return QStringLiteral("unknown");
}
