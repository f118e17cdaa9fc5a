/*
 * Maps connect errors to client results; the base packet handler returns -1 and the base ICMP
 * reply handler does nothing.
 */
#include "vpn/client_listener.h"

#include <cerrno>

namespace qv {

ClientConnectResult client_connect_result_from_error(int error) {
    switch (error) {
    case ETIMEDOUT:
        return CCR_DROP;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return CCR_UNREACH;
    // Zero lands here too.
    default:
        return CCR_REJECT;
    }
}

int ClientListener::process_client_packets(VpnPacket *, uint32_t) {
    return -1;
}

void ClientListener::process_icmp_reply(const IcmpEchoReply &) {
}

} // namespace qv
