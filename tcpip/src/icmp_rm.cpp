// The ICMP request manager: echo requests to any address go to the application, the request
// packet waits for the answer, and then lwIP produces the echo reply or the ICMP error
// towards the client as if it came from the answering host.

#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/prot/icmp6.h"

#include "tcpip_internal.h"
#include "net/icmp_echo_tracker.h"

namespace qv {

namespace {

// Copies the two bytes as they lie in the packet: ids and sequence numbers stay in network byte
// order in the records, the keys and the events, and only the log lines convert them. memcpy,
// because the bytes need not be aligned.
uint16_t read_u16(const uint8_t *at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

bool is_zero(const ip_addr_t *addr) {
    return ip_addr_isany(addr);
}

/** The lwIP address of an IPv4 (or IPv4-mapped) or IPv6 socket address; false for anything else. */
bool to_ip_addr(const SocketAddress &address, ip_addr_t *out) {
    if (!address.valid()) {
        return false;
    }
    Uint8View bytes = address.addr_unmapped();
    if (bytes.size() == 4) {
        IP_ADDR4(out, bytes[0], bytes[1], bytes[2], bytes[3]);
        return true;
    }
    if (bytes.size() == 16) {
        *out = ip_addr_t{};
        IP_SET_TYPE_VAL(*out, IPADDR_TYPE_V6);
        std::memcpy(ip_2_ip6(out)->addr, bytes.data(), 16);
        return true;
    }
    return false;
}

TcpipFlowKey request_key(const IcmpRequest &request) {
    return icmp_request_key(&request.src_addr, &request.dst_addr, request.id, request.seqno);
}

/**
 * The pending request an answer is for: the one it names; for an answer that names none, one
 * with its id and seqno, to its peer if there is such.
 */
auto find_request(TcpipCtx *ctx, const IcmpEchoReply &reply) {
    ip_addr_t src;
    ip_addr_t dst;
    // An answer that carries both addresses is matched by the exact key or not at all; the scan
    // below serves those that lack one.
    if (to_ip_addr(reply.source, &src) && to_ip_addr(reply.destination, &dst)) {
        return ctx->icmp.find(icmp_request_key(&src, &dst, reply.id, reply.seqno));
    }
    ip_addr_t peer{};
    bool has_peer = to_ip_addr(reply.peer, &peer);
    auto found = ctx->icmp.end();
    for (auto it = ctx->icmp.begin(); it != ctx->icmp.end(); ++it) {
        const IcmpRequest &r = *it->second;
        if (r.id == reply.id && r.seqno == reply.seqno) {
            if (has_peer && ip_addr_cmp_zoneless(&r.dst_addr, &peer)) {
                return it;
            }
            found = found == ctx->icmp.end() ? it : found;
        }
    }
    return found;
}

/** Answers the re-injected request from the record's data; the record is gone already. */
bool answer_ipv4(TcpipCtx *ctx, const IcmpRequest &request, pbuf *p, uint16_t ip_hdr_len) {
    // Without an answering host there is no address to answer from: the packet is dropped, and
    // true tells the hook that it is gone.
    if (is_zero(&request.peer_addr)) {
        pbuf_free(p);
        return true;
    }
    // lwIP sends its ICMP errors from the interface address, so the interface takes that of the
    // answering host, which for an exceeded TTL is a router on the way.
    ip_addr_copy(ctx->lwip_netif->ip_addr, request.peer_addr);
    switch (request.type) {
    case ICMP_ER:
        // Not consumed: the hook puts the IP header back and lwIP's own echo code makes the reply.
        return false;
    case ICMP_DUR:
        // lwIP reads the client's address from the IP header and quotes the packet from there, so
        // the payload must start at it again. The quoted bytes are copied, hence the free below.
        pbuf_add_header_force(p, ip_hdr_len);
        icmp_dest_unreach(p, icmp_dur_type(request.code));
        break;
    case ICMP_TE:
        pbuf_add_header_force(p, ip_hdr_len);
        icmp_time_exceeded(p, icmp_te_type(request.code));
        break;
    default:
        break;
    }
    pbuf_free(p);
    return true;
}

// Same contract as answer_ipv4: false leaves the request to lwIP for the echo reply, true means
// the packet has been freed.
bool answer_ipv6(TcpipCtx *ctx, const IcmpRequest &request, pbuf *p, uint16_t ip_hdr_len) {
    if (is_zero(&request.peer_addr)) {
        pbuf_free(p);
        return true;
    }
    ip_addr_copy(ctx->lwip_netif->ip6_addr[1], request.peer_addr);
    // lwIP chooses a source address among the valid ones only, so the slot must be marked usable
    // along with the new address.
    ctx->lwip_netif->ip6_addr_state[1] = IP6_ADDR_PREFERRED;
    switch (request.type) {
    case ICMP6_TYPE_EREP:
        return false;
    case ICMP6_TYPE_DUR:
    case ICMP6_TYPE_TE:
        pbuf_add_header_force(p, ip_hdr_len);
        // The ICMPv6 error functions take the interface and the client's address from lwIP's
        // current-packet state, which lwIP itself fills in only after the input hook.
        tcpip_set_current_packet(ctx->lwip_netif, p, &request.src_addr, &request.dst_addr);
        if (request.type == ICMP6_TYPE_DUR) {
            icmp6_dest_unreach(p, icmp6_dur_code(request.code));
        } else {
            icmp6_time_exceeded(p, icmp6_te_code(request.code));
        }
        tcpip_clear_current_packet();
        break;
    default:
        break;
    }
    pbuf_free(p);
    return true;
}

// Reports the request to the application, which may answer from inside the event. That can erase
// the record, so the key is computed first and `request` is not touched after the event is raised.
// The size reported includes the IP header: 84 for an IPv4 ping with 56 bytes of data (20 + 8 +
// 56).
void icmp_rm_start_request(TcpipCtx *ctx, const IcmpRequest &request) {
    TcpipFlowKey key = request_key(request);
    tracelog(ctx->icmp_log, "[{}/{}] ...", lwip_ntohs(request.id), lwip_ntohs(request.seqno));
    SockAddrStorage peer = tcpip_make_sockaddr(&request.dst_addr, 0);
    SockAddrStorage source = tcpip_make_sockaddr(&request.src_addr, 0);
    IcmpEchoRequestEvent event{{SocketAddress(&peer.sa), request.id, request.seqno, request.ttl,
                                       request.packet->tot_len, SocketAddress(&source.sa)},
            0};
    ctx->raise(TCPIP_EVENT_ICMP_ECHO, &event);
    if (event.result != 0) {
        auto it = ctx->icmp.find(key);
        if (it != ctx->icmp.end()) {
            if (it->second->packet != nullptr) {
                pbuf_free(it->second->packet);
            }
            ctx->icmp.erase(it);
        }
    }
}

// Takes over `p`, whose payload starts at the IP header. The record lives on the heap, so `stored`
// stays valid when its pointer moves into the map, and the key is free because the filter has just
// found nothing under it.
void icmp_rm_create_descriptor(TcpipCtx *ctx, pbuf *p, uint16_t id, uint16_t seqno, const ip_addr_t *src,
        const ip_addr_t *dst, uint8_t ttl) {
    auto request = std::make_unique<IcmpRequest>();
    request->id = id;
    request->seqno = seqno;
    request->ttl = ttl;
    ip_addr_copy(request->src_addr, *src);
    ip_addr_copy(request->dst_addr, *dst);
    request->packet = p;
    tracelog(ctx->icmp_log, "[{}/{}] Destination={} ttl={}", lwip_ntohs(id), lwip_ntohs(seqno), tcpip_addr_str(dst),
            ttl);
    IcmpRequest &stored = *request;
    ctx->icmp.emplace(request_key(stored), std::move(request));
    icmp_rm_start_request(ctx, stored);
}

} // namespace

// Sees a request twice. The first time it is stored and reported; once answered, it comes through
// the input again, is found by the same key and gets its answer. Expects the payload at the ICMP
// header with at least 8 contiguous bytes, which the hooks check. True means that `p` was freed or
// kept.
bool icmp_rm_filter(
        TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst, uint8_t ttl) {
    const auto *icmp = static_cast<const uint8_t *>(p->payload);
    uint16_t id = read_u16(icmp + 4);
    uint16_t seqno = read_u16(icmp + 6);
    if (auto it = ctx->icmp.find(icmp_request_key(src, dst, id, seqno)); it != ctx->icmp.end()) {
        // The request re-injected with its answer, or a repeat of a pending one.
        std::unique_ptr<IcmpRequest> request = std::move(it->second);
        ctx->icmp.erase(it);
        if (request->packet != nullptr && request->packet != p) {
            pbuf_free(request->packet);
        }
        return IP_IS_V6(&request->src_addr) ? answer_ipv6(ctx, *request, p, ip_hdr_len)
                                             : answer_ipv4(ctx, *request, p, ip_hdr_len);
    }
    // The packet is stored with its IP header, since it will enter the input from the start again.
    pbuf_add_header_force(p, ip_hdr_len);
    icmp_rm_create_descriptor(ctx, p, id, seqno, src, dst, ttl);
    return true;
}

void icmp_rm_process_reply(TcpipCtx *ctx, const IcmpEchoReply *reply) {
    auto it = find_request(ctx, *reply);
    if (it == ctx->icmp.end()) {
        dbglog(ctx->icmp_log, "Request is not found");
        return;
    }
    IcmpRequest &request = *it->second;
    tracelog(ctx->icmp_log, "[{}/{}] type={} code={} peer={}", lwip_ntohs(request.id), lwip_ntohs(request.seqno),
            reply->type, reply->code, reply->peer.str());
    if (reply->type == ICMP_ECHO_TIMEOUT_TYPE) {
        if (request.packet != nullptr) {
            pbuf_free(request.packet);
        }
        ctx->icmp.erase(it);
        return;
    }
    // Type, code and peer are left in the record for the filter, which reads them when the packet
    // comes back.
    to_ip_addr(reply->peer, &request.peer_addr);
    request.type = reply->type;
    request.code = reply->code;
    pbuf *packet = request.packet;
    // The packet goes back to the input, so the record must give up its reference first. The
    // filter erases the record during that call, so `request` must not be used after it.
    request.packet = nullptr;
    if (packet == nullptr) {
        return;
    }
    if (err_t err = tcpip_netif_input(ctx, packet); err != ERR_OK) {
        dbglog(ctx->icmp_log, "netif_input failed: {} ({})", "", int(err));
    }
}

void icmp_rm_close(TcpipCtx *ctx) {
    for (auto &[key, request] : ctx->icmp) {
        if (request->packet != nullptr) {
            pbuf_free(request->packet);
        }
    }
    ctx->icmp.clear();
    dbglog(ctx->icmp_log, "Closed");
}

} // namespace qv
