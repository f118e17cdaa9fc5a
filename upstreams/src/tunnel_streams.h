#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "upstreams/connect_request.h"
#include "upstreams/udp_multiplexer.h"
#include "vpn/client_listener.h"
#include "vpn/server_upstream.h"

namespace qv::tunnel_streams {

/**
 * Takes the response head of connection `cid`'s CONNECT stream. An informational head comes
 * before the answer, trailers after it: neither judges the CONNECT. A 200 sets `opened` in
 * `flags` and returns true (the tunnel opened); any other status sets `refusal`.
 */
template <typename Flags, typename Bit>
bool take_connect_head(Flags &flags, Bit opened, std::optional<ServerErrorEvent> &refusal, uint64_t cid,
        const HttpHeaders &head) {
    if ((flags & opened) != 0 || (head.status_code >= 100 && head.status_code < 200)) {
        return false;
    }
    if (head.status_code == 200) {
        flags |= opened;
        return true;
    }
    refusal = ServerErrorEvent{cid, judge_refused_connect(head)};
    return false;
}

/**
 * The TCP connection a flow-control change is for. Null when the UDP multiplexer owns `cid`
 * (its reading is switched here) or when there is no such connection.
 */
template <typename Connection>
Connection *flow_control_connection(UdpMultiplexer &udp_mux, std::unordered_map<uint64_t, Connection> &connections,
        uint64_t cid, const FlowControlInfo &info) {
    if (udp_mux.has_connection(cid)) {
        udp_mux.set_read_enabled(cid, info.send_buffer_size != 0);
        return nullptr;
    }
    auto it = connections.find(cid);
    return it != connections.end() ? &it->second : nullptr;
}

} // namespace qv::tunnel_streams
