#pragma once

// The instance record of the stack and the pieces its managers share.

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/time.h>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#include "common/logger.h"
#include "common/socket_address.h"
#include "tcpip/tcpip.h"
#include "tun_offload.h"

struct event;
struct tcp_pcb;
struct udp_pcb;

namespace qv {

/** Four-tuple key of a connection: addresses compared by type and all their bytes. */
struct TcpipFlowKey {
    uint8_t src_type;
    uint8_t dst_type;
    uint16_t src_port;
    uint16_t dst_port;
    uint8_t src[16];
    uint8_t dst[16];

    static TcpipFlowKey make(const ip_addr_t *src, uint16_t src_port, const ip_addr_t *dst, uint16_t dst_port);
    bool operator==(const TcpipFlowKey &other) const {
        return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
};

struct TcpipFlowKeyHash {
    size_t operator()(const TcpipFlowKey &key) const;
};

/** Fields every connection record begins with. */
struct TcpipConnection {
    uint64_t id = 0;
    ip_addr_t src_addr{};
    uint16_t src_port = 0;
    ip_addr_t dst_addr{};
    uint16_t dst_port = 0;
    timeval deadline{};

    TcpipFlowKey key() const {
        return TcpipFlowKey::make(&src_addr, src_port, &dst_addr, dst_port);
    }
};

enum TcpConnState {
    TCP_CONN_STATE_IDLE = 0,
    TCP_CONN_STATE_REQUESTED = 1,
    TCP_CONN_STATE_CONFIRMED = 2,
    TCP_CONN_STATE_HAVE_RESULT = 3,
    TCP_CONN_STATE_REJECTED = 4,
    TCP_CONN_STATE_DROP = 5,
    TCP_CONN_STATE_UNREACHABLE = 6,
    TCP_CONN_STATE_ACCEPTED = 7,
    TCP_CONN_STATE_CLOSING_BY_SERVER = 8,
    TCP_CONN_STATE_CLOSING_BY_CLIENT = 9,
};

struct TcpConnection : TcpipConnection {
    TcpConnState state = TCP_CONN_STATE_IDLE;
    pbuf *syn = nullptr;
    tcp_pcb *pcb = nullptr;
    bool output_pending = false; ///< TSO mode: written bytes wait for the flush's tcp_output
    size_t send_held = 0;        ///< this connection's share of `TcpipCtx::tcp_send_held`
    /** The far side is gone: a client segment that wants room in the closed window gets RST. */
    bool reset_at_closed_window = false;
};

enum UdpConnState {
    UDP_CONN_STATE_IDLE = 0,
    UDP_CONN_STATE_REQUESTED = 1,
    UDP_CONN_STATE_CONFIRMED = 2,
    UDP_CONN_STATE_REJECTED = 3,
    UDP_CONN_STATE_UNREACHABLE = 4,
};

struct UdpConnection : TcpipConnection {
    UdpConnState state = UDP_CONN_STATE_IDLE;
    std::deque<pbuf *> queue;
    size_t queued_bytes = 0; ///< what the queued datagrams hold (`tcpip_held_bytes`)
};

/** Connections indexed by id and by four-tuple; every record is in both or in neither. */
template <typename Conn>
struct ConnectionTables {
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> by_id;
    std::unordered_map<TcpipFlowKey, Conn *, TcpipFlowKeyHash> by_addr;

    Conn *find(uint64_t id) const {
        auto it = by_id.find(id);
        return it != by_id.end() ? it->second.get() : nullptr;
    }
    Conn *find(const TcpipFlowKey &key) const {
        auto it = by_addr.find(key);
        return it != by_addr.end() ? it->second : nullptr;
    }
    void insert(std::unique_ptr<Conn> conn) {
        by_addr[conn->key()] = conn.get();
        uint64_t id = conn->id;
        by_id[id] = std::move(conn);
    }
    std::unique_ptr<Conn> remove(uint64_t id) {
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            return nullptr;
        }
        std::unique_ptr<Conn> conn = std::move(it->second);
        by_id.erase(it);
        by_addr.erase(conn->key());
        return conn;
    }
};

/** Key of an echo request: the four-tuple key with the echo id and seqno in place of the ports. */
inline TcpipFlowKey icmp_request_key(const ip_addr_t *src, const ip_addr_t *dst, uint16_t id, uint16_t seqno) {
    return TcpipFlowKey::make(src, id, dst, seqno);
}

/** A pending echo request; `id` and `seqno` in network byte order. */
struct IcmpRequest {
    uint16_t id = 0;
    uint16_t seqno = 0;
    uint8_t ttl = 0;
    ip_addr_t src_addr{};
    ip_addr_t dst_addr{};
    ip_addr_t peer_addr{}; ///< all zero until an answer arrives
    uint8_t type = 0;
    uint8_t code = 0;
    pbuf *packet = nullptr;
};

class PacketBufferPool;

struct TcpipCtx {
    TcpipParameters parameters;
    event *tun_event = nullptr;
    event *tick_event = nullptr;

    tcp_pcb *tcp_listener = nullptr;
    /** A pcb whose callback is raising an event; `aborted` once a close from the handler aborted it. */
    struct TcpCallbackFrame {
        tcp_pcb *pcb;
        bool aborted;
    };
    /** The callbacks in progress, innermost last (the handler may call the stack from inside any event). */
    std::vector<TcpCallbackFrame> tcp_frames;
    ConnectionTables<TcpConnection> tcp;
    /** Records out of the table whose close is still raising events (an RST, a FIN) before their closed event. */
    std::vector<TcpConnection *> tcp_closing;
    /** What lwIP's send queues of all connections hold: queued bytes and the buffers around them. */
    size_t tcp_send_held = 0;
    /** How many connections hold bytes in their send queues: the total is divided among them. */
    size_t tcp_send_holders = 0;
    /** How many connections have `reset_at_closed_window`: the input looks them up only then. */
    size_t tcp_reset_armed = 0;

    udp_pcb *udp_pcb_any = nullptr;
    ConnectionTables<UdpConnection> udp;
    size_t udp_queued_bytes = 0; ///< the sum of every flow's `queued_bytes`

    /** Pending echo requests by (source, destination, id, seqno). */
    std::unordered_map<TcpipFlowKey, std::unique_ptr<IcmpRequest>, TcpipFlowKeyHash> icmp;

    netif *lwip_netif = nullptr;
    int pcap_fd = -1;
    PacketBufferPool *pool = nullptr;

    /** Checksum work lwIP does (NETIF_CHECKSUM_*): in TSO mode it computes no TCP checksum. */
    uint16_t checksum_flags = NETIF_CHECKSUM_ENABLE_ALL;
    /** TSO mode: the reads beyond the MTU land here. */
    std::unique_ptr<uint8_t[]> tun_overflow;
    /** TSO mode: the TCP segments to be written as one super-segment. */
    TunSegmentBatch tun_batch;
    /** USO mode: the UDP datagrams to be written as one super-packet (one of the two batches holds packets at a time). */
    TunDatagramBatch tun_datagrams;
    /** Writes with a virtio-net header that failed since the last one that succeeded. */
    size_t tun_write_failures = 0;
    /** The chunks of a packet written with a virtio-net header outside a batch. */
    iovec tun_chunks[TunSegmentBatch::MAX_CHUNKS]{};
    /** TSO mode: runs the connections' deferred output, then writes the batch, once per loop turn. */
    event *tun_flush_event = nullptr;
    bool tun_flush_scheduled = false;
    /** TSO mode: ids of connections whose written bytes wait for tcp_output (`output_pending`). */
    std::vector<uint64_t> tcp_output_pending;

    Logger tcp_log{"TCPIP.TCPMNGR"};
    Logger udp_log{"TCPIP.UDPMNGR"};
    Logger icmp_log{"TCPIP.ICMPMNGR"};
    Logger log{"TCPIP.COMMON"};

    /** Calls into the stack in progress (`TcpipCall`). */
    int calls = 0;
    /** TUN_OUTPUT events in progress: lwIP is inside its output of some pcb. */
    int outputs = 0;
    /** TCP closes (id, graceful) the handler asked for from inside TUN_OUTPUT; done as the outermost call ends. */
    std::vector<std::pair<uint64_t, bool>> deferred_closes;
    /** `tcpip_close` has begun: a second one returns at once. */
    bool closing = false;
    /** `tcpip_close` has returned: nothing more is raised, and the outermost call frees the instance. */
    bool closed = false;

    void raise(TcpipEvent event, void *data) {
        if (!closed) {
            parameters.handler.func(parameters.handler.arg, event, data);
        }
    }
};

/**
 * Held by every way into the stack (its operations, its libevent callbacks). The handler may
 * close the stack from inside any event, with lwIP and our callers still on the stack: the
 * instance is freed only when the outermost call ends.
 */
class TcpipCall {
public:
    explicit TcpipCall(TcpipCtx *ctx)
            : m_ctx(ctx) {
        ++ctx->calls;
    }
    ~TcpipCall();
    TcpipCall(const TcpipCall &) = delete;
    TcpipCall &operator=(const TcpipCall &) = delete;

private:
    TcpipCtx *m_ctx;
};

/** Wall-clock time of the loop (the event base's cached time). */
timeval tcpip_now(TcpipCtx *ctx);
/** `now + seconds`. */
timeval tcpip_deadline(TcpipCtx *ctx, int seconds);
/** `a < b`. */
bool tcpip_time_before(const timeval &a, const timeval &b);
/** "a.b.c.d" or the IPv6 text. */
std::string tcpip_addr_str(const ip_addr_t *addr);
/** A socket address (port in network order) from an lwIP address and a host-order port. */
SockAddrStorage tcpip_make_sockaddr(const ip_addr_t *addr, uint16_t port);
/** The bytes a packet keeps allocated: for input packets the whole buffer each piece came in. */
size_t tcpip_held_bytes(const pbuf *p);
/** Hands a whole IP packet to the interface input; frees it on failure. */
err_t tcpip_netif_input(TcpipCtx *ctx, pbuf *p);
/** Sets lwIP's current-packet state to this packet, for ICMP errors generated outside its input. */
void tcpip_set_current_packet(netif *nif, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst);
void tcpip_clear_current_packet();
/** ICMP (code 0, network unreachable) or ICMPv6 (code 0, no route) towards the packet's source; `p` exposes its IP header. */
void tcpip_send_unreachable(TcpipCtx *ctx, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst);

/** Called by the output functions of the interface. */
err_t tcpip_tun_output(TcpipCtx *ctx, pbuf *p, int family);
/** True when writes to the descriptor may carry TCP super-segments (TSO or USO mode). */
inline bool tcpip_tso(const TcpipCtx *ctx) {
    return ctx->parameters.tun_fd != -1
            && (ctx->parameters.tun_offload == TCPIP_TUN_OFFLOAD_TSO || ctx->parameters.tun_offload == TCPIP_TUN_OFFLOAD_USO);
}
/** True when writes to the descriptor may carry UDP super-packets (TCPIP_TUN_OFFLOAD_USO). */
inline bool tcpip_uso(const TcpipCtx *ctx) {
    return ctx->parameters.tun_fd != -1 && ctx->parameters.tun_offload == TCPIP_TUN_OFFLOAD_USO;
}
/** Arms the flush at the end of this loop turn (TSO mode). */
void tcpip_schedule_flush(TcpipCtx *ctx);

// TCP manager (tcp_raw.cpp)
bool tcp_cm_init(TcpipCtx *ctx);
void tcp_cm_close(TcpipCtx *ctx);
void tcp_cm_timer_tick(TcpipCtx *ctx);
/** Segment filter: true when it took the buffer; false to let lwIP go on (the hook exposes the IP header again). */
bool tcp_cm_filter(TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst);
void tcp_cm_complete_connect_request(TcpipCtx *ctx, TcpConnection *conn, TcpipAction action);
int tcp_cm_send_data(TcpipCtx *ctx, TcpConnection *conn, const uint8_t *data, size_t length);
void tcp_cm_consume(TcpipCtx *ctx, TcpConnection *conn, size_t n);
void tcp_cm_close_descriptor(TcpipCtx *ctx, uint64_t id, bool graceful);
/** See `tcpip_reset_at_closed_window`. */
void tcp_cm_reset_at_closed_window(TcpipCtx *ctx, TcpConnection *conn);
TcpipFlowControlInfo tcp_cm_flow_control_info(TcpipCtx *ctx, TcpConnection *conn);
/**
 * TSO mode: `tcp_output` for every connection with written bytes waiting; a failure aborts that
 * connection. Stops once the handler closed the stack.
 */
void tcp_cm_output_pending(TcpipCtx *ctx);

// UDP manager (udp_cm.cpp)
bool udp_cm_init(TcpipCtx *ctx);
void udp_cm_close(TcpipCtx *ctx);
void udp_cm_timer_tick(TcpipCtx *ctx);
bool udp_cm_filter(TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst);
void udp_cm_complete_connect_request(TcpipCtx *ctx, UdpConnection *conn, TcpipAction action);
int udp_cm_send_data(TcpipCtx *ctx, UdpConnection *conn, const uint8_t *data, size_t length);
void udp_cm_close_descriptor(TcpipCtx *ctx, uint64_t id);

// ICMP request manager (icmp_rm.cpp)
/** Echo filter: true when it took the buffer; false to let lwIP go on (the hook exposes the IP header again). */
bool icmp_rm_filter(TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst, uint8_t ttl);
void icmp_rm_process_reply(TcpipCtx *ctx, const IcmpEchoReply *reply);
void icmp_rm_close(TcpipCtx *ctx);

} // namespace qv
