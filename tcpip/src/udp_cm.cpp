// The UDP connection manager: datagrams become flows keyed by their four-tuple; the first
// ones wait, unchanged, until the application decides, and then re-enter the stack. One
// wildcard pcb serves every flow by switching its local port per datagram.

#include <vector>

#include "lwip/prot/udp.h"
#include "lwip/udp.h"

#include "tcpip_internal.h"

namespace qv {

namespace {

// The port the shared pcb rests on. udp_raw_init binds it, and udp_raw_send puts it back once a
// datagram is out; udp_cm_filter replaces it with a flow's destination port just before lwIP looks
// for a matching pcb.
constexpr uint16_t PCB_IDLE_PORT = 65535;
// Idle time of a flow. The deadline is renewed when the flow is made, decided, read from or sent
// on, but not by datagrams that are merely queued, dropped or answered as unreachable.
constexpr int FLOW_TIMEOUT_S = 300;
// What the datagrams of one undecided flow may hold; the first one is always queued, so that a
// flow is not lost whole where one TUN buffer alone is larger.
constexpr size_t MAX_QUEUED_BYTES = 32768;
// What the datagrams of all undecided flows may hold together.
constexpr size_t MAX_TOTAL_QUEUED_BYTES = 4 << 20;

const char *state_name(UdpConnState state) {
    switch (state) {
    case UDP_CONN_STATE_IDLE:
        return "idle";
    case UDP_CONN_STATE_CONFIRMED:
        return "confirmed";
    case UDP_CONN_STATE_REJECTED:
        return "rejected";
    default:
        return "unknown";
    }
}

const char *udp_action_name(TcpipAction action) {
    switch (action) {
    case TCPIP_ACT_FORWARD:
        return "forwarding";
    case TCPIP_ACT_UNREACHABLE:
        return "rejecting (unreachable)";
    default:
        return "rejecting";
    }
}

// Leaves the byte counters alone, so the queue handed in has to come from take_queue, which has
// already uncounted it.
void free_queue(std::deque<pbuf *> &queue) {
    for (pbuf *p : queue) {
        pbuf_free(p);
    }
    queue.clear();
}

/** Takes the whole queue out of the flow, leaving nothing counted. */
std::deque<pbuf *> take_queue(TcpipCtx *ctx, UdpConnection *flow) {
    ctx->udp_queued_bytes -= flow->queued_bytes;
    flow->queued_bytes = 0;
    std::deque<pbuf *> queue = std::move(flow->queue);
    // A moved-from deque holds unspecified contents; the clear makes it surely empty.
    flow->queue.clear();
    return queue;
}

// Takes over p: it ends up either in the queue or freed. Limits count the buffer held, not the
// datagram's length. With 1500 bytes held by each, 21 datagrams make 31500 and stay, while a 22nd
// would make 33000, over 32768, and is dropped.
void udp_cm_enqueue_incoming_packet(TcpipCtx *ctx, UdpConnection *flow, pbuf *p) {
    size_t held = tcpip_held_bytes(p);
    bool flow_full = !flow->queue.empty() && flow->queued_bytes + held > MAX_QUEUED_BYTES;
    // The total has no exception for a first datagram: 64 buffers of 65535 bytes make 4194240 and
    // fit in 4194304, the 65th does not, even on an empty flow.
    if (flow_full || ctx->udp_queued_bytes + held > MAX_TOTAL_QUEUED_BYTES) {
        dbglog(ctx->udp_log, "[id={}] Dropping packet ({} bytes) due to buffer overflow", flow->id, p->tot_len);
        pbuf_free(p);
        return;
    }
    flow->queue.push_back(p);
    flow->queued_bytes += held;
    ctx->udp_queued_bytes += held;
}

void udp_cm_request_connection(TcpipCtx *ctx, UdpConnection *flow) {
    tracelog(ctx->udp_log, "[id={}] New connection request {}:{} -> {}:{}", flow->id, tcpip_addr_str(&flow->src_addr),
            flow->src_port, tcpip_addr_str(&flow->dst_addr), flow->dst_port);
    // Set before the event, because the handler may answer from inside it, and
    // udp_cm_complete_connect_request accepts an answer only in this state. For the same reason
    // nothing here touches the flow after the raise.
    flow->state = UDP_CONN_STATE_REQUESTED;
    SockAddrStorage src = tcpip_make_sockaddr(&flow->src_addr, flow->src_port);
    SockAddrStorage dst = tcpip_make_sockaddr(&flow->dst_addr, flow->dst_port);
    TcpipConnectRequestEvent event{flow->id, IP_PROTO_UDP, &src.sa, &dst.sa};
    ctx->raise(TCPIP_EVENT_CONNECT_REQUEST, &event);
}

void process_new_connection(TcpipCtx *ctx, UdpConnection *flow) {
    uint64_t id = flow->id;
    ctx->raise(TCPIP_EVENT_CONNECTION_ACCEPTED, flow);
    // The handler may have closed the flow during the event, so the pointer is compared with a
    // fresh lookup before it is used again. In that case the close has already freed the queue.
    if (ctx->udp.find(id) != flow) {
        return;
    }
    // Held in a local, so that a close from inside a read finds an empty queue in the flow and
    // cannot free what this loop still walks.
    std::deque<pbuf *> queue = take_queue(ctx, flow);
    bool first = true;
    while (!queue.empty()) {
        // Each datagram re-enters the stack and raises a read, whose handler may close the flow.
        // Going on would make udp_cm_filter take the next one for a new flow and request it again.
        // The first needs no check, as the lookup above has just found the flow.
        if (!first && ctx->udp.find(id) == nullptr) {
            dbglog(ctx->udp_log, "[id={}] Connection was closed while processing pending packets", id);
            free_queue(queue);
            return;
        }
        first = false;
        pbuf *p = queue.front();
        queue.pop_front();
        tracelog(ctx->udp_log, "[id={}] Sending queued packet", id);
        if (err_t err = tcpip_netif_input(ctx, p); err != ERR_OK) {
            errlog(ctx->udp_log, "[id={}] netif_input failed: {} ({})", id, "", int(err));
            udp_cm_close_descriptor(ctx, id);
            free_queue(queue);
            return;
        }
    }
}

// Answers the whole queue with one ICMP message: the newest datagram goes through the stack again,
// where udp_cm_filter sees the new state and sends the answer. A flow with nothing queued stays,
// and its later datagrams are answered one by one until it times out.
void process_unreachable_connection(TcpipCtx *ctx, UdpConnection *flow) {
    flow->state = UDP_CONN_STATE_UNREACHABLE;
    if (flow->queue.empty()) {
        return;
    }
    uint64_t id = flow->id;
    std::deque<pbuf *> queue = take_queue(ctx, flow);
    pbuf *newest = queue.back();
    queue.pop_back();
    free_queue(queue);
    if (err_t err = tcpip_netif_input(ctx, newest); err != ERR_OK) {
        errlog(ctx->udp_log, "[id={}] netif_input failed: {} ({})", id, "", int(err));
    }
    // Closes by id, since the flow may have gone while the answer was sent; then this does
    // nothing.
    udp_cm_close_descriptor(ctx, id);
}

// Called by lwIP for what udp_cm_filter let through. The filter has put the datagram's destination
// port into the pcb, so the key built here is the one the filter looked up. The callback owns p
// and has to free it.
void udp_cm_receive(void *arg, udp_pcb *pcb, pbuf *p, const ip_addr_t *addr, u16_t port) {
    auto *ctx = static_cast<TcpipCtx *>(arg);
    UdpConnection *flow = ctx->udp.find(TcpipFlowKey::make(addr, port, ip_current_dest_addr(), pcb->local_port));
    if (flow == nullptr) {
        dbglog(ctx->udp_log, "No matching connection was found");
        pbuf_free(p);
        return;
    }
    std::vector<iovec> chunks;
    for (pbuf *q = p; q != nullptr; q = q->next) {
        chunks.push_back({q->payload, q->len});
    }
    uint64_t id = flow->id;
    TcpipReadEvent event{id, chunks.size(), chunks.data(), 0};
    // The chunks point into p, so it is freed only after the handler returns. The handler may also
    // close the flow, hence the new lookup by id below.
    ctx->raise(TCPIP_EVENT_READ, &event);
    pbuf_free(p);
    if (event.result < 0) {
        udp_cm_close_descriptor(ctx, id);
    } else if (UdpConnection *still = ctx->udp.find(id)) {
        still->deadline = tcpip_deadline(ctx, FLOW_TIMEOUT_S);
    }
}

bool udp_raw_init(TcpipCtx *ctx) {
    udp_pcb *pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) {
        errlog(ctx->udp_log, "Failed to create pcb");
        return false;
    }
    if (err_t err = udp_bind(pcb, IP_ANY_TYPE, PCB_IDLE_PORT); err != ERR_OK) {
        errlog(ctx->udp_log, "Failed to bind pcb: {} ({})", "", int(err));
        udp_remove(pcb);
        return false;
    }
    udp_recv(pcb, udp_cm_receive, ctx);
    ctx->udp_pcb_any = pcb;
    dbglog(ctx->udp_log, "OK");
    return true;
}

/** Sends one datagram to the client from the flow's destination address and port. */
err_t udp_raw_send(TcpipCtx *ctx, UdpConnection *flow, const uint8_t *data, size_t length) {
    // The UDP length field is 16 bits and counts the 8-byte header, which leaves 65527 bytes for
    // data. The check also keeps the casts below from cutting the length.
    if (length > UINT16_MAX - UDP_HLEN) {
        errlog(ctx->udp_log, "[id={}] Failed to allocate buffer", flow->id);
        return ERR_MEM;
    }
    pbuf *p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(length), PBUF_RAM);
    if (p == nullptr) {
        errlog(ctx->udp_log, "[id={}] Failed to allocate buffer", flow->id);
        return ERR_MEM;
    }
    if (err_t err = pbuf_take(p, data, uint16_t(length)); err != ERR_OK) {
        errlog(ctx->udp_log, "[id={}] Failed to fill buffer: {} ({})", flow->id, "", int(err));
        pbuf_free(p);
        return err;
    }
    udp_pcb *pcb = ctx->udp_pcb_any;
    // lwIP takes the source port from the pcb, so it is lent to this flow for one send and then
    // returned to the idle port. The source address is passed explicitly, so the client sees its
    // answer come from the address it wrote to.
    pcb->local_port = flow->dst_port;
    err_t err = udp_sendto_if_src(pcb, p, &flow->src_addr, flow->src_port, ctx->lwip_netif, &flow->dst_addr);
    pbuf_free(p);
    pcb->local_port = PCB_IDLE_PORT;
    return err;
}

} // namespace

bool udp_cm_init(TcpipCtx *ctx) {
    if (!udp_raw_init(ctx)) {
        errlog(ctx->udp_log, "UDP raw initialization has failed");
        udp_cm_close(ctx);
        return false;
    }
    return true;
}

// Runs with p at the UDP header, before lwIP searches its pcbs. True means the packet was taken
// over here: queued, answered or freed. False leaves it with the caller for lwIP to go on with.
bool udp_cm_filter(TcpipCtx *ctx, pbuf *p, uint16_t ip_hdr_len, const ip_addr_t *src, const ip_addr_t *dst) {
    if (p->len < UDP_HLEN) {
        return false;
    }
    const auto *uh = static_cast<const udp_hdr *>(p->payload);
    uint16_t src_port = lwip_ntohs(uh->src);
    uint16_t dst_port = lwip_ntohs(uh->dest);
    UdpConnection *flow = ctx->udp.find(TcpipFlowKey::make(src, src_port, dst, dst_port));
    if (flow == nullptr) {
        // Moves the payload back to the IP header, since a queued packet later re-enters the stack
        // as a whole IP packet.
        pbuf_add_header_force(p, ip_hdr_len);
        auto owned = std::make_unique<UdpConnection>();
        flow = owned.get();
        ip_addr_copy(flow->src_addr, *src);
        flow->src_port = src_port;
        ip_addr_copy(flow->dst_addr, *dst);
        flow->dst_port = dst_port;
        ctx->raise(TCPIP_EVENT_GENERATE_CONN_ID, flow);
        flow->deadline = tcpip_deadline(ctx, FLOW_TIMEOUT_S);
        ctx->udp.insert(std::move(owned));
        // Queued before the request goes out: a handler that decides from inside the event must
        // already find this datagram.
        udp_cm_enqueue_incoming_packet(ctx, flow, p);
        udp_cm_request_connection(ctx, flow);
        return true;
    }
    switch (flow->state) {
    case UDP_CONN_STATE_REQUESTED:
        pbuf_add_header_force(p, ip_hdr_len);
        udp_cm_enqueue_incoming_packet(ctx, flow, p);
        return true;
    case UDP_CONN_STATE_REJECTED:
        pbuf_free(p);
        return true;
    case UDP_CONN_STATE_UNREACHABLE:
        pbuf_add_header_force(p, ip_hdr_len);
        tcpip_send_unreachable(ctx, p, src, dst);
        pbuf_free(p);
        return true;
    default:
        // The pcb then matches this datagram in lwIP's own lookup, and udp_cm_receive reads the
        // port back from it.
        ctx->udp_pcb_any->local_port = dst_port;
        return false;
    }
}

void udp_cm_complete_connect_request(TcpipCtx *ctx, UdpConnection *flow, TcpipAction action) {
    if (flow->state != UDP_CONN_STATE_REQUESTED) {
        warnlog(ctx->udp_log, "[id={}] Wrong UDP connection state: {}", flow->id, state_name(flow->state));
        return;
    }
    // Leaving the requested state before acting makes a second answer, even one from inside an
    // event, stop at the check above.
    flow->state = UDP_CONN_STATE_CONFIRMED;
    flow->deadline = tcpip_deadline(ctx, FLOW_TIMEOUT_S);
    dbglog(ctx->udp_log, "[id={}] {} connection", flow->id, udp_action_name(action));
    switch (action) {
    case TCPIP_ACT_REJECT:
    case TCPIP_ACT_DROP: {
        // A refused flow only drops what comes; what it queued is of no use any more.
        flow->state = UDP_CONN_STATE_REJECTED;
        std::deque<pbuf *> queue = take_queue(ctx, flow);
        free_queue(queue);
        break;
    }
    case TCPIP_ACT_FORWARD:
        process_new_connection(ctx, flow);
        break;
    case TCPIP_ACT_UNREACHABLE:
        process_unreachable_connection(ctx, flow);
        break;
    }
}

int udp_cm_send_data(TcpipCtx *ctx, UdpConnection *flow, const uint8_t *data, size_t length) {
    flow->deadline = tcpip_deadline(ctx, FLOW_TIMEOUT_S);
    // The send may raise an output event whose handler closes the flow, so only the copied id is
    // used from then on.
    uint64_t id = flow->id;
    if (err_t err = udp_raw_send(ctx, flow, data, length); err != ERR_OK) {
        errlog(ctx->udp_log, "[id={}] Failed to send data: {} ({})", id, "", int(err));
        udp_cm_close_descriptor(ctx, id);
        return -1;
    }
    TcpipDataSentEvent event{id, length};
    ctx->raise(TCPIP_EVENT_DATA_SENT, &event);
    return int(length);
}

void udp_cm_close_descriptor(TcpipCtx *ctx, uint64_t id) {
    UdpConnection *found = ctx->udp.find(id);
    if (found == nullptr) {
        return;
    }
    tracelog(ctx->udp_log, "[id={}] Closing connection {}", id, fmt::ptr(found));
    // Taken out of the table before the event: a nested close of the same id finds nothing, and
    // the closed event is raised once. The local pointer keeps the record alive until the handler
    // has seen it.
    std::unique_ptr<UdpConnection> flow = ctx->udp.remove(id);
    ctx->raise(TCPIP_EVENT_CONNECTION_CLOSED, flow.get());
    std::deque<pbuf *> queue = take_queue(ctx, flow.get());
    free_queue(queue);
    tracelog(ctx->udp_log, "[id={}] Connection closed {}, {} active connections left", id, fmt::ptr(flow.get()),
            ctx->udp.by_id.size());
}

void udp_cm_timer_tick(TcpipCtx *ctx) {
    timeval now = tcpip_now(ctx);
    // Collected first, because closing changes the map and the handler may close further flows. An
    // id that has gone by its turn is ignored.
    std::vector<uint64_t> expired;
    for (auto &[id, flow] : ctx->udp.by_id) {
        if (tcpip_time_before(flow->deadline, now)) {
            dbglog(ctx->udp_log, "[id={}] Connection has timed out", id);
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        udp_cm_close_descriptor(ctx, id);
    }
}

void udp_cm_close(TcpipCtx *ctx) {
    while (!ctx->udp.by_id.empty()) {
        // Starts from the beginning each time, as the closed event may let the handler remove
        // other flows.
        udp_cm_close_descriptor(ctx, ctx->udp.by_id.begin()->first);
    }
    if (ctx->udp_pcb_any != nullptr) {
        udp_remove(ctx->udp_pcb_any);
        ctx->udp_pcb_any = nullptr;
    }
    dbglog(ctx->udp_log, "Closed");
}

} // namespace qv
