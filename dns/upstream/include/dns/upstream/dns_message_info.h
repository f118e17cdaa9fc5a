#pragma once

#include "dns/net/socket.h"

namespace qv::dns {

/** How a query reached the DNS proxy; handed to `Upstream::exchange` (null: no context). */
struct DnsMessageInfo {
    /** The transport the query arrived over; the plain upstream keeps a TCP query on TCP. */
    utils::TransportProtocol proto = utils::TP_UDP;
};

} // namespace qv::dns
