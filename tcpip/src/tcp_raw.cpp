// The TCP connection manager: every SYN is held until the application decides, then a
// single wildcard listener (its port switched to the SYN's destination port right before
// lwIP sees the segment) accepts the connection, or the client gets RST, ICMP unreachable
// or nothing. After the handshake data is relayed with flow control: the receive window
// reopens only as the application consumes.

#include <vector>

#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

#include "tcpip_internal.h"

namespace qv {

namespace {

constexpr uint16_t LISTENER_IDLE_PORT = 65535;
constexpr int LISTEN_BACKLOG = 255;
constexpr int DEFAULT_TIMEOUT_S = 30;
// Send room is offered while fewer buffers than this are queued: 32 per 32 KiB of send buffer.
constexpr uint16_t MAX_QUEUED_SEGMENTS = 32 * (TCP_SND_BUF / 32768);
constexpr size_t MAX_SEND_ROOM = 65535;
// What the send queues of all connections together may hold (1 MiB each for 16 busy ones),
// divided among the connections that hold bytes: none is offered more than its share.
constexpr size_t TOTAL_SEND_HELD = 16 * TCP_SND_BUF;
// What a connection may always hold, even past the total: unread connections never give
// their bytes back, and a new one must still get some.
constexpr size_t SEND_HELD_FLOOR = 64 * 1024;
// Past this no connection is offered anything, floor or not.
constexpr size_t SEND_HELD_CEILING = 2 * TOTAL_SEND_HELD;
// What each queued buffer holds beside its bytes: the buffer record with its header room, the
// segment record, and the allocator's headers of both.
constexpr size_t QUEUED_BUFFER_OVERHEAD = sizeof(pbuf) + PBUF_LINK_HLEN + PBUF_IP_HLEN + PBUF_TRANSPORT_HLEN
        + sizeof(tcp_seg) + 2 * 16;

// What lwIP's own option checks would ask, reckoned with the usual segment size.
static_assert(TCP_SND_BUF >= 2 * TCP_MSS && TCP_SNDLOWAT < TCP_SND_BUF);
static_assert(TCP_SND_QUEUELEN >= 2 * (TCP_SND_BUF / TCP_MSS_TYPICAL) && TCP_SNDQUEUELOWAT < TCP_SND_QUEUELEN);
static_assert(TCP_WND >= TCP_MSS_TYPICAL && TCP_MSS + IP_HLEN + TCP_HLEN <= 0xFFFF);

/** Callback argument of an accepted pcb; freed by the error callback or when the pcb is detached. */
struct PcbArg {
    TcpipCtx *ctx;
    uint64_t id;
};

const char *state_name(TcpConnState state) {
    switch (state) {
    case TCP_CONN_STATE_IDLE:
        return "idle";
    case TCP_CONN_STATE_REQUESTED:
        return "requested";
    case TCP_CONN_STATE_CONFIRMED:
        return "confirmed";
    case TCP_CONN_STATE_HAVE_RESULT:
        return "have-result";
    case TCP_CONN_STATE_DROP:
        return "drop";
    case TCP_CONN_STATE_UNREACHABLE:
        return "unreachable";
    case TCP_CONN_STATE_ACCEPTED:
        return "accepted";
    case TCP_CONN_STATE_CLOSING_BY_SERVER:
        return "closing-by-server";
    case TCP_CONN_STATE_CLOSING_BY_CLIENT:
        return "closing-by-client";
    default:
        return "unknown";
    }
}

const char *action_name(TcpipAction action) {
    switch (action) {
    case TCPIP_ACT_REJECT:
        return "rejecting";
    case TCPIP_ACT_FORWARD:
        return "forwarding";
    case TCPIP_ACT_DROP:
        return "dropping";
    case TCPIP_ACT_UNREACHABLE:
        return "rejecting unreachable";
    }
    return "unknown";
}

int state_timeout(TcpConnState state) {
    // States 3 to 7; everything else (and 0) means 30 s.
    static constexpr int TIMEOUTS[] = {80, 30, 120, 5, 604800};
    if (state >= TCP_CONN_STATE_HAVE_RESULT && state <= TCP_CONN_STATE_ACCEPTED) {
        int t = TIMEOUTS[state - TCP_CONN_STATE_HAVE_RESULT];
        return t != 0 ? t : DEFAULT_TIMEOUT_S;
    }
    return DEFAULT_TIMEOUT_S;
}

void set_state(TcpipCtx *ctx, TcpConnection *conn, TcpConnState state) {
    conn->state = state;
    conn->deadline = tcpip_deadline(ctx, state_timeout(state));
}

void refresh_deadline(TcpipCtx *ctx, TcpConnection *conn) {
    conn->deadline = tcpip_deadline(ctx, state_timeout(conn->state));
}

tcp_pcb_listen *listener(TcpipCtx *ctx) {
    return reinterpret_cast<tcp_pcb_listen *>(ctx->tcp_listener);
}

/** Brings the connection's share of the send queues' total up to date. */
void account_send(TcpipCtx *ctx, TcpConnection *conn) {
    size_t held = 0;
    if (conn->pcb != nullptr) {
        // Not tcp_sndbuf: it stops at 65535.
        held = (TCP_SND_BUF - size_t(conn->pcb->snd_buf)) + size_t(tcp_sndqueuelen(conn->pcb)) * QUEUED_BUFFER_OVERHEAD;
    }
    ctx->tcp_send_held = ctx->tcp_send_held - conn->send_held + held;
    ctx->tcp_send_holders = ctx->tcp_send_holders - (conn->send_held > 0) + (held > 0);
    conn->send_held = held;
}

/**
 * What the connection may add to what it holds: up to its share of the total while the total
 * lasts, up to the floor even past it, and nothing past the ceiling.
 */
size_t send_allowance(const TcpipCtx *ctx, const TcpConnection *conn) {
    size_t held = conn->send_held;
    size_t total = ctx->tcp_send_held;
    size_t holders = ctx->tcp_send_holders + (held == 0);
    size_t share = TOTAL_SEND_HELD / holders;
    size_t allowed = 0;
    if (held < share && total < TOTAL_SEND_HELD) {
        allowed = std::min(share - held, TOTAL_SEND_HELD - total);
    }
    if (held < SEND_HELD_FLOOR) {
        allowed = std::max(allowed, SEND_HELD_FLOOR - held);
    }
    return std::min(allowed, total < SEND_HELD_CEILING ? SEND_HELD_CEILING - total : 0);
}

/**
 * The bytes a write may take so that what it holds afterwards, its buffers' records with it,
 * stays within `allowed`: a write of n bytes queues at most n / size + 2 buffers (the rest of
 * the last segment, full segments, a short last one), with the segment size lwIP's write
 * uses (at most half the largest window the client offered).
 */
size_t bytes_within(size_t allowed, const tcp_pcb *pcb) {
    size_t mss = std::min<size_t>(pcb->mss, pcb->snd_wnd_max / 2);
    mss = std::max<size_t>(mss != 0 ? mss : pcb->mss, 1);
    size_t records = (allowed / mss + 2) * QUEUED_BUFFER_OVERHEAD;
    return allowed > records ? allowed - records : 0;
}

void reopen_window(tcp_pcb *pcb, size_t n) {
    while (n > 0) {
        auto piece = uint16_t(std::min<size_t>(n, 65535));
        tcp_recved(pcb, piece);
        n -= piece;
    }
}

/**
 * Frees lwIP's TIME-WAIT pcb of this four-tuple, if any: a SYN that met it would get a bare
 * ACK instead of the listener's answer (SYN-ACK, or RST), and a client reconnecting from the
 * same port could not connect until the pcb expired.
 */
void forget_time_wait(const ip_addr_t *src, uint16_t src_port, const ip_addr_t *dst, uint16_t dst_port) {
    for (tcp_pcb *pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->remote_port == src_port && pcb->local_port == dst_port && ip_addr_cmp_zoneless(&pcb->remote_ip, src)
                && ip_addr_cmp_zoneless(&pcb->local_ip, dst)) {
            tcp_abandon(pcb, 0);
            return;
        }
    }
}

void tcp_cm_request_connection(TcpipCtx *ctx, TcpConnection *conn) {
    tracelog(ctx->tcp_log, "[id={}] New connection {}:{} -> {}:{}", conn->id, tcpip_addr_str(&conn->src_addr),
            conn->src_port, tcpip_addr_str(&conn->dst_addr), conn->dst_port);
    conn->state = TCP_CONN_STATE_REQUESTED;
    SockAddrStorage src = tcpip_make_sockaddr(&conn->src_addr, conn->src_port);
    SockAddrStorage dst = tcpip_make_sockaddr(&conn->dst_addr, conn->dst_port);
    TcpipConnectRequestEvent event{conn->id, IP_PROTO_TCP, &src.sa, &dst.sa};
    ctx->raise(TCPIP_EVENT_CONNECT_REQUEST, &event);
}

/** Hands the held SYN back to lwIP; false after an input failure (the SYN is freed). */
bool reinject_syn(TcpipCtx *ctx, TcpConnection *conn) {
    pbuf *syn = conn->syn;
    conn->syn = nullptr;
    uint64_t id = conn->id;
    if (err_t err = tcpip_netif_input(ctx, syn); err != ERR_OK) {
        const char *func = "tcp_cm_complete_connect_request";
        QV_LOG_(ctx->tcp_log, LOG_LEVEL_ERROR, "{}: [id={}] netif_input failed: {} ({})", func, id, "", int(err));
        return false;
    }
    return true;
}

void process_forwarded_connection(TcpipCtx *ctx, TcpConnection *conn) {
    uint64_t id = conn->id;
    set_state(ctx, conn, TCP_CONN_STATE_HAVE_RESULT);
    if (!reinject_syn(ctx, conn)) {
        tcp_cm_close_descriptor(ctx, id, false);
    }
}

void process_and_close(TcpipCtx *ctx, TcpConnection *conn, TcpConnState state) {
    uint64_t id = conn->id;
    conn->state = state;
    reinject_syn(ctx, conn);
    tcp_cm_close_descriptor(ctx, id, false);
}

TcpConnection *find_for_callback(TcpipCtx *ctx, uint64_t id, tcp_pcb *pcb, const char *func) {
    TcpConnection *conn = ctx->tcp.find(id);
    if (conn == nullptr) {
        QV_LOG_(ctx->tcp_log, LOG_LEVEL_WARN, "{}: Connection not found: id={}", func, id);
        tcp_arg(pcb, nullptr);
        tcp_abort(pcb);
    }
    return conn;
}

/**
 * Runs `work` (an event for the handler, a close) from inside a callback of `pcb`; true when
 * it aborted that pcb, which lwIP must then be told with ERR_ABRT.
 */
template <typename Work>
bool aborts_pcb(TcpipCtx *ctx, tcp_pcb *pcb, Work &&work) {
    ctx->tcp_frames.push_back({pcb, false});
    work();
    bool aborted = ctx->tcp_frames.back().aborted;
    ctx->tcp_frames.pop_back();
    return aborted;
}

bool raise_from_callback(TcpipCtx *ctx, tcp_pcb *pcb, TcpipEvent event, void *data) {
    return aborts_pcb(ctx, pcb, [&] {
        ctx->raise(event, data);
    });
}

void abort_pcb(TcpipCtx *ctx, tcp_pcb *pcb) {
    tcp_abort(pcb);
    for (TcpipCtx::TcpCallbackFrame &frame : ctx->tcp_frames) {
        if (frame.pcb == pcb) {
            frame.aborted = true;
        }
    }
}

err_t process_data(TcpipCtx *ctx, TcpConnection *conn, tcp_pcb *pcb, pbuf *data) {
    if (data->flags & PBUF_FLAG_PUSH) {
        tcp_ack_now(pcb);
    }
    uint64_t id = conn->id;
    tracelog(ctx->tcp_log, "[id={}] send {} bytes", id, data->tot_len);
    std::vector<iovec> chunks;
    for (pbuf *q = data; q != nullptr; q = q->next) {
        chunks.push_back({q->payload, q->len});
    }
    TcpipReadEvent event{id, chunks.size(), chunks.data(), 0};
    bool aborted = raise_from_callback(ctx, pcb, TCPIP_EVENT_READ, &event);
    pbuf_free(data);
    if (aborted) {
        return ERR_ABRT;
    }
    if (event.result < 0 && ctx->tcp.find(id) != nullptr) {
        // A refused read ends the connection; lwIP is told so the pcb is not touched again.
        tcp_cm_close_descriptor(ctx, id, false);
        return ERR_ABRT;
    }
    return ERR_OK;
}

err_t tcp_raw_recv(void *arg, tcp_pcb *pcb, pbuf *data, err_t err) {
    auto *pa = static_cast<PcbArg *>(arg);
    TcpipCtx *ctx = pa->ctx;
    TcpConnection *conn = find_for_callback(ctx, pa->id, pcb, __func__);
    if (conn == nullptr) {
        delete pa;
        if (data != nullptr) {
            pbuf_free(data);
        }
        return ERR_ABRT;
    }
    uint64_t id = conn->id;
    err_t result = ERR_OK;
    if (err != ERR_OK) {
        tracelog(ctx->tcp_log, "[id={}] Error {} ({})", id, "", int(err));
        if (data != nullptr) {
            pbuf_free(data);
        }
        result = err;
    } else if (data == nullptr) {
        tracelog(ctx->tcp_log, "[id={}] Connection closed", id);
        if (conn->state != TCP_CONN_STATE_REQUESTED) {
            conn->state = TCP_CONN_STATE_CLOSING_BY_CLIENT;
        }
        bool aborted = aborts_pcb(ctx, pcb, [&] {
            tcp_cm_close_descriptor(ctx, id, true);
        });
        result = aborted ? ERR_ABRT : ERR_OK;
    } else if (conn->state != TCP_CONN_STATE_ACCEPTED && conn->state != TCP_CONN_STATE_CLOSING_BY_SERVER) {
        tcp_recved(pcb, data->tot_len);
        pbuf_free(data);
    } else {
        result = process_data(ctx, conn, pcb, data);
    }
    tracelog(ctx->tcp_log, "[id={}] Result = {}", id, int(result));
    return result;
}

err_t tcp_raw_sent(void *arg, tcp_pcb *pcb, u16_t length) {
    auto *pa = static_cast<PcbArg *>(arg);
    TcpipCtx *ctx = pa->ctx;
    TcpConnection *conn = find_for_callback(ctx, pa->id, pcb, __func__);
    if (conn == nullptr) {
        delete pa;
        return ERR_ABRT;
    }
    tracelog(ctx->tcp_log, "[id={}] {} bytes", pa->id, length);
    account_send(ctx, conn);
    TcpipDataSentEvent event{pa->id, length};
    return raise_from_callback(ctx, pcb, TCPIP_EVENT_DATA_SENT, &event) ? ERR_ABRT : ERR_OK;
}

err_t tcp_raw_poll(void *arg, tcp_pcb *pcb) {
    auto *pa = static_cast<PcbArg *>(arg);
    TcpipCtx *ctx = pa->ctx;
    TcpConnection *conn = find_for_callback(ctx, pa->id, pcb, __func__);
    if (conn == nullptr) {
        delete pa;
        return ERR_ABRT;
    }
    uint64_t id = pa->id;
    tracelog(ctx->tcp_log, "[id={}] ", id);
    account_send(ctx, conn);
    TcpipDataSentEvent event{id, 0};
    if (raise_from_callback(ctx, pcb, TCPIP_EVENT_DATA_SENT, &event)) {
        return ERR_ABRT;
    }
    tracelog(ctx->tcp_log, "[id={}] OK", id);
    return ERR_OK;
}

void tcp_raw_error(void *arg, err_t err) {
    auto *pa = static_cast<PcbArg *>(arg);
    if (pa == nullptr) {
        return;
    }
    TcpipCtx *ctx = pa->ctx;
    if (TcpConnection *conn = ctx->tcp.find(pa->id)) {
        if (err == ERR_RST) {
            dbglog(ctx->tcp_log, "[id={}] Connection reset by local client", pa->id);
        }
        // lwIP has freed the pcb already.
        conn->pcb = nullptr;
        tcp_cm_close_descriptor(ctx, pa->id, false);
    } else {
        warnlog(ctx->tcp_log, "Connection not found: id={}", pa->id);
    }
    delete pa;
}

err_t tcp_raw_accept(void *arg, tcp_pcb *pcb, err_t err) {
    auto *ctx = static_cast<TcpipCtx *>(arg);
    if (err != ERR_OK || pcb == nullptr) {
        return ERR_VAL;
    }
    TcpConnection *conn
            = ctx->tcp.find(TcpipFlowKey::make(&pcb->remote_ip, pcb->remote_port, &pcb->local_ip, pcb->local_port));
    if (conn == nullptr) {
        dbglog(ctx->tcp_log, "Connection is already closed or does not exist");
        return ERR_RST;
    }
    conn->pcb = pcb;
    set_state(ctx, conn, TCP_CONN_STATE_ACCEPTED);
    // Set up before the event, so that a handler that sends or closes at once finds a complete pcb.
    tcp_setprio(pcb, TCP_PRIO_MIN);
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, new PcbArg{ctx, conn->id});
    tcp_recv(pcb, tcp_raw_recv);
    tcp_err(pcb, tcp_raw_error);
    tcp_poll(pcb, tcp_raw_poll, 0);
    tcp_sent(pcb, tcp_raw_sent);
    return raise_from_callback(ctx, pcb, TCPIP_EVENT_CONNECTION_ACCEPTED, conn) ? ERR_ABRT : ERR_OK;
}

/**
 * A segment of a connection whose far side is gone, at a closed receive window: anything but an
 * acknowledgement of the next expected byte (data, a FIN, a window probe one byte below) ends the
 * connection. lwIP then finds no pcb for the segment and answers it by RST from the segment's
 * acknowledgement number, which the client takes even where the abort's own RST is beyond its
 * window (lwIP's window probes move its next byte past what the client accepted).
 */
void reset_at_closed_window(TcpipCtx *ctx, const pbuf *p, const tcp_hdr *th, const TcpipFlowKey &key) {
    TcpConnection *conn = ctx->tcp.find(key);
    // The window the client was told of: lwIP's own may keep a few bytes it never announced.
    if (conn == nullptr || !conn->reset_at_closed_window || conn->pcb == nullptr || conn->pcb->rcv_ann_wnd != 0) {
        return;
    }
    size_t header = TCPH_HDRLEN_BYTES(th);
    size_t payload = p->tot_len > header ? p->tot_len - header : 0;
    if (payload == 0 && !(TCPH_FLAGS(th) & TCP_FIN) && lwip_ntohl(th->seqno) == conn->pcb->rcv_nxt) {
        return;
    }
    dbglog(ctx->tcp_log, "[id={}] Client wants room in the closed window after the far side closed: resetting",
            conn->id);
    tcp_cm_close_descriptor(ctx, conn->id, false);
}

bool tcp_raw_init(TcpipCtx *ctx) {
    tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) {
        errlog(ctx->tcp_log, "Failed to create pcb");
        return false;
    }
    ip_set_option(pcb, SOF_REUSEADDR);
    if (err_t err = tcp_bind(pcb, IP_ANY_TYPE, LISTENER_IDLE_PORT); err != ERR_OK) {
        errlog(ctx->tcp_log, "Failed to bind TUN pcb: {} ({})", "", int(err));
        tcp_abort(pcb);
        return false;
    }
    tcp_arg(pcb, ctx);
    tcp_pcb *listen = tcp_listen_with_backlog(pcb, LISTEN_BACKLOG);
    if (listen == nullptr) {
        errlog(ctx->tcp_log, "Failed to listen");
        tcp_abort(pcb);
        return false;
    }
    tcp_accept(listen, tcp_raw_accept);
    ctx->tcp_listener = listen;
    dbglog(ctx->tcp_log, "OK");
    return true;
}

} // namespace

bool tcp_cm_init(TcpipCtx *ctx) {
    if (!tcp_raw_init(ctx)) {
        errlog(ctx->tcp_log, "TCP raw initialization failed");
        tcp_cm_close(ctx);
        return false;
    }
    return true;
}

bool tcp_cm_filter(TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst) {
    if (p->len < TCP_HLEN) {
        return false;
    }
    const auto *th = static_cast<const tcp_hdr *>(p->payload);
    uint16_t flags = TCPH_FLAGS(th);
    uint16_t src_port = lwip_ntohs(th->src);
    uint16_t dst_port = lwip_ntohs(th->dest);
    if ((flags & (TCP_SYN | TCP_RST)) == 0) {
        if (ctx->tcp_reset_armed > 0) {
            reset_at_closed_window(ctx, p, th, TcpipFlowKey::make(src, src_port, dst, dst_port));
        }
        return false;
    }
    TcpConnection *conn = ctx->tcp.find(TcpipFlowKey::make(src, src_port, dst, dst_port));
    if (flags & TCP_RST) {
        if (conn != nullptr && conn->state == TCP_CONN_STATE_HAVE_RESULT) {
            tcp_cm_close_descriptor(ctx, conn->id, false);
        }
        return false;
    }
    if (conn == nullptr) {
        pbuf_add_header_force(p, ip_hdr_len);
        auto owned = std::make_unique<TcpConnection>();
        conn = owned.get();
        ip_addr_copy(conn->src_addr, *src);
        conn->src_port = src_port;
        ip_addr_copy(conn->dst_addr, *dst);
        conn->dst_port = dst_port;
        conn->syn = p;
        ctx->raise(TCPIP_EVENT_GENERATE_CONN_ID, conn);
        conn->deadline = tcpip_deadline(ctx, DEFAULT_TIMEOUT_S);
        ctx->tcp.insert(std::move(owned));
        tcp_cm_request_connection(ctx, conn);
        return true;
    }
    switch (conn->state) {
    case TCP_CONN_STATE_REJECTED:
        forget_time_wait(src, src_port, dst, dst_port);
        listener(ctx)->local_port = LISTENER_IDLE_PORT;
        return false;
    case TCP_CONN_STATE_UNREACHABLE:
        pbuf_add_header_force(p, ip_hdr_len);
        tcpip_send_unreachable(ctx, p, src, dst);
        pbuf_free(p);
        return true;
    case TCP_CONN_STATE_HAVE_RESULT:
        forget_time_wait(src, src_port, dst, dst_port);
        listener(ctx)->local_port = dst_port;
        return false;
    default:
        // A retransmission of the held SYN.
        pbuf_free(p);
        return true;
    }
}

void tcp_cm_complete_connect_request(TcpipCtx *ctx, TcpConnection *conn, TcpipAction action) {
    if (conn->state != TCP_CONN_STATE_REQUESTED) {
        warnlog(ctx->tcp_log, "[id={}] Wrong TCP connection state: {}", conn->id, state_name(conn->state));
        return;
    }
    set_state(ctx, conn, TCP_CONN_STATE_CONFIRMED);
    dbglog(ctx->tcp_log, "[id={}] {} connection", conn->id, action_name(action));
    switch (action) {
    case TCPIP_ACT_FORWARD:
        process_forwarded_connection(ctx, conn);
        break;
    case TCPIP_ACT_REJECT:
        process_and_close(ctx, conn, TCP_CONN_STATE_REJECTED);
        break;
    case TCPIP_ACT_UNREACHABLE:
        process_and_close(ctx, conn, TCP_CONN_STATE_UNREACHABLE);
        break;
    case TCPIP_ACT_DROP:
        conn->state = TCP_CONN_STATE_DROP;
        break;
    }
}

int tcp_cm_send_data(TcpipCtx *ctx, TcpConnection *conn, const uint8_t *data, size_t length) {
    // Inside an output lwIP may be writing this very pcb, and its output does not nest: the
    // handler tries again on the next DATA_SENT.
    if (conn->pcb == nullptr || ctx->outputs > 0) {
        return 0;
    }
    size_t available = tcp_cm_flow_control_info(ctx, conn).send_buffer;
    tracelog(ctx->tcp_log, "[id={}] Available to send = {}, requested to send = {}", conn->id, available, length);
    size_t n = std::min(length, available);
    if (n == 0) {
        return 0;
    }
    err_t err = tcp_write(conn->pcb, data, uint16_t(n), TCP_WRITE_FLAG_COPY);
    account_send(ctx, conn);
    if (err == ERR_MEM) {
        return 0;
    }
    if (err != ERR_OK) {
        errlog(ctx->tcp_log, "[id={}] Raw send failed: {} ({})", conn->id, "", int(err));
        return -1;
    }
    if (tcpip_tso(ctx)) {
        // Output waits for the end of the loop turn: the writes of one turn fill whole
        // segments, and their run goes to the device as one super-segment.
        if (!conn->output_pending) {
            conn->output_pending = true;
            ctx->tcp_output_pending.push_back(conn->id);
        }
        tcpip_schedule_flush(ctx);
    } else {
        // The output raises events, and the handler may close the stack from inside them.
        uint64_t id = conn->id;
        if (err = tcp_output(conn->pcb); err != ERR_OK) {
            errlog(ctx->tcp_log, "[id={}] Output failed - {} ({})", id, "", int(err));
            return -1;
        }
        conn = ctx->tcp.find(id);
        if (conn == nullptr) {
            return int(n);
        }
    }
    refresh_deadline(ctx, conn);
    return int(n);
}

void tcp_cm_consume(TcpipCtx *ctx, TcpConnection *conn, size_t n) {
    refresh_deadline(ctx, conn);
    if (conn->pcb != nullptr) {
        // Last: the window update it may send raises events.
        reopen_window(conn->pcb, n);
    }
}

void tcp_cm_reset_at_closed_window(TcpipCtx *ctx, TcpConnection *conn) {
    if (!conn->reset_at_closed_window) {
        conn->reset_at_closed_window = true;
        ++ctx->tcp_reset_armed;
    }
}

TcpipFlowControlInfo tcp_cm_flow_control_info(TcpipCtx *ctx, TcpConnection *conn) {
    if (conn->pcb == nullptr) {
        return {0, 0};
    }
    account_send(ctx, conn);
    size_t room = tcp_sndqueuelen(conn->pcb) < MAX_QUEUED_SEGMENTS
            ? std::min<size_t>(tcp_sndbuf(conn->pcb), MAX_SEND_ROOM)
            : 0;
    // A connection starved by the others resumes on its own acknowledgements or the poll.
    room = std::min(room, bytes_within(send_allowance(ctx, conn), conn->pcb));
    // lwIP stores the send window already scaled by the client's window-scale factor.
    return {room, size_t(conn->pcb->snd_wnd)};
}

void tcp_cm_output_pending(TcpipCtx *ctx) {
    while (!ctx->closed && !ctx->tcp_output_pending.empty()) {
        std::vector<uint64_t> ids;
        ids.swap(ctx->tcp_output_pending);
        for (uint64_t id : ids) {
            TcpConnection *conn = ctx->tcp.find(id);
            if (conn == nullptr || !conn->output_pending) {
                continue;
            }
            conn->output_pending = false;
            if (conn->pcb == nullptr) {
                continue;
            }
            // Out of memory leaves the bytes queued for lwIP's next output; anything else ends the connection.
            if (err_t err = tcp_output(conn->pcb); err != ERR_OK && err != ERR_MEM) {
                errlog(ctx->tcp_log, "[id={}] Output failed - {} ({})", id, "", int(err));
                tcp_cm_close_descriptor(ctx, id, false);
                if (ctx->closed) {
                    return;
                }
            }
        }
    }
}

void tcp_cm_close_descriptor(TcpipCtx *ctx, uint64_t id, bool graceful) {
    TcpConnection *found = ctx->tcp.find(id);
    if (found == nullptr) {
        return;
    }
    tracelog(ctx->tcp_log, "[id={}] Closing connection {}", id, fmt::ptr(found));
    // Out of the tables first, so that nothing the handler does during the closed event finds it.
    std::unique_ptr<TcpConnection> conn = ctx->tcp.remove(id);
    // A stack close from inside the events below raises this record's closed event itself.
    ctx->tcp_closing.push_back(conn.get());
    // What a closed connection still sends leaves the total: no more is queued behind it.
    ctx->tcp_send_held -= conn->send_held;
    ctx->tcp_send_holders -= conn->send_held > 0;
    conn->send_held = 0;
    if (conn->reset_at_closed_window) {
        --ctx->tcp_reset_armed;
    }
    if (tcp_pcb *pcb = conn->pcb) {
        delete static_cast<PcbArg *>(pcb->callback_arg);
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_poll(pcb, nullptr, 0);
        if (graceful) {
            // The application was given every byte read so far; lwIP answers a close with
            // part of its window still closed by RST, which would drop what waits to be sent.
            if (tcpwnd_size_t unopened = TCP_WND_MAX(pcb) - pcb->rcv_wnd; unopened > 0) {
                reopen_window(pcb, unopened);
            }
        }
        if (ctx->closing && ctx->outputs > 0) {
            // The stack closes from inside an output, which lwIP may be making for this very
            // pcb: the teardown frees it once lwIP is done.
        } else if (!graceful || tcp_close(pcb) != ERR_OK) {
            abort_pcb(ctx, pcb);
        }
        conn->pcb = nullptr;
    }
    if (conn->syn != nullptr) {
        pbuf_free(conn->syn);
        conn->syn = nullptr;
    }
    tracelog(ctx->tcp_log, "[id={}] Connection closed {}, {} active connections left", id, fmt::ptr(conn.get()),
            ctx->tcp.by_id.size());
    std::erase(ctx->tcp_closing, conn.get());
    // Last: the handler may close the whole stack from inside the event.
    ctx->raise(TCPIP_EVENT_CONNECTION_CLOSED, conn.get());
}

void tcp_cm_timer_tick(TcpipCtx *ctx) {
    timeval now = tcpip_now(ctx);
    std::vector<uint64_t> expired;
    for (auto &[id, conn] : ctx->tcp.by_id) {
        if (tcpip_time_before(conn->deadline, now)) {
            dbglog(ctx->tcp_log, "[id={}] Connection has timed out in state {}", id, state_name(conn->state));
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        tcp_cm_close_descriptor(ctx, id, false);
    }
}

void tcp_cm_close(TcpipCtx *ctx) {
    if (ctx->tcp_listener != nullptr) {
        tcp_close(ctx->tcp_listener);
        ctx->tcp_listener = nullptr;
    }
    while (!ctx->tcp.by_id.empty()) {
        tcp_cm_close_descriptor(ctx, ctx->tcp.by_id.begin()->first, true);
    }
    // The FINs are out; the interface goes away with the instance, so lwIP's leftover pcbs
    // (closing, TIME-WAIT, half-open) are freed without further packets.
    while (tcp_active_pcbs != nullptr) {
        tcp_abandon(tcp_active_pcbs, 0);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abandon(tcp_tw_pcbs, 0);
    }
    dbglog(ctx->tcp_log, "Closed");
}

} // namespace qv
