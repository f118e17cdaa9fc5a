#pragma once

#include <optional>

#include "common/socket_address.h"
#include "dns/net/socket.h"

namespace qv::dns {

/**
 * How a DNS message reached the DNS proxy; travels with it through the forwarder and is
 * handed to `Upstream::exchange` (null: no context).
 */
struct DnsMessageInfo {
    /** The transport the message arrived over; the plain upstream keeps a TCP query on TCP. */
    utils::TransportProtocol proto = utils::TP_UDP;
    /** The sender's address and port. */
    SocketAddress peer;
    /** Overrides the proxy-wide ECH removal for this message when set. */
    std::optional<bool> block_ech;
    /** No cache, no retransmission detection, no truncation, filter verdicts not applied. */
    bool transparent = false;
};

} // namespace qv::dns
