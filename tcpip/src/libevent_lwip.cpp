/*
 * Runs lwIP on the VPN event loop: libevent timers drive its periodic work, and the port functions
 * it expects (clock, random numbers, diagnostics) are defined here. All of it shares one global
 * port record, set by the init and cleared by the deinit. Incoming packets pass an input hook per
 * IP version, which makes the interface own the destination address, reassembles fragments and
 * offers the packet to the TCP, UDP or ICMP filter. What a filter leaves goes on into lwIP with
 * its headers restored. Packets from lwIP leave through the two output functions to the TUN side.
 */
#include "libevent_lwip.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <sys/random.h>

#include <event2/event.h>

#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6.h"
#include "lwip/ip6_frag.h"
#include "lwip/nd6.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/icmp.h"
#include "lwip/prot/icmp6.h"
#include "lwip/prot/ip.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"
#include "lwip/timeouts.h"

#include "common/event_loop.h"

namespace qv {
namespace {

struct LwipPort {
    Logger log{"TCPIP.LWIP"};
    TcpipCtx *ctx = nullptr;
    VpnEventLoop *loop = nullptr;
    event_base *base = nullptr;
    event *tcp_fast = nullptr;
    event *tcp_slow = nullptr;
    event *ip_reass = nullptr;
    event *ip6_reass = nullptr;
    event *nd6 = nullptr;
    bool tcp_timers_active = false;
};

std::mutex g_port_mutex;
// Non-null from init to deinit; this is what makes a second init fail with ERR_ALREADY. The
// context in it is borrowed, while the timer events are owned.
LwipPort *g_port = nullptr;

// lwIP measures its timeouts in calls of these timer functions, not in clock time, so the periods
// must stay those it is built for: changing one would stretch or shrink every timeout counted with
// it.
constexpr timeval TCP_FAST_PERIOD{0, 250000};
constexpr timeval TCP_SLOW_PERIOD{0, 500000};
constexpr timeval SLOW_PERIOD{1, 0};

// Only active and TIME_WAIT connections need the TCP timers; listening ones do not.
bool tcp_pcbs_idle() {
    return tcp_active_pcbs == nullptr && tcp_tw_pcbs == nullptr;
}

// Counterpart of tcp_timer_needed: an idle stack does not wake the loop four times a second.
// g_port is checked because the timer call just finished may have ended with the stack closed.
void stop_tcp_timers_if_idle() {
    if (g_port != nullptr && g_port->tcp_timers_active && tcp_pcbs_idle()) {
        event_del(g_port->tcp_fast);
        event_del(g_port->tcp_slow);
        g_port->tcp_timers_active = false;
    }
}

// Each timer is a call into the stack: the handler may close it from the events the timer raises.
void on_tcp_fast(evutil_socket_t, short, void *) {
    {
        // The inner block ends the call before the idle check, which then sees the connection
        // lists as the whole call left them.
        TcpipCall call(g_port->ctx);
        tcp_fasttmr();
    }
    stop_tcp_timers_if_idle();
}

void on_tcp_slow(evutil_socket_t, short, void *) {
    {
        TcpipCall call(g_port->ctx);
        tcp_slowtmr();
    }
    stop_tcp_timers_if_idle();
}

void on_ip_reass(evutil_socket_t, short, void *) {
    TcpipCall call(g_port->ctx);
    ip_reass_tmr();
}

void on_ip6_reass(evutil_socket_t, short, void *) {
    TcpipCall call(g_port->ctx);
    ip6_reass_tmr();
}

void on_nd6(evutil_socket_t, short, void *) {
    TcpipCall call(g_port->ctx);
    nd6_tmr();
}

// Also takes a port whose timers were only partly created. event_free removes a pending event from
// the loop first.
void free_port(LwipPort *port) {
    for (event *ev : {port->tcp_fast, port->tcp_slow, port->ip_reass, port->ip6_reass, port->nd6}) {
        if (ev != nullptr) {
            event_free(ev);
        }
    }
    delete port;
}

TcpipCtx *ctx_of(netif *nif) {
    return static_cast<TcpipCtx *>(nif->state);
}

// The next-hop address is ignored: a TUN device has no link layer to resolve it for.
err_t output_ip4(netif *nif, pbuf *p, const ip4_addr_t *) {
    return tcpip_tun_output(ctx_of(nif), p, AF_INET);
}

err_t output_ip6(netif *nif, pbuf *p, const ip6_addr_t *) {
    return tcpip_tun_output(ctx_of(nif), p, AF_INET6);
}

/**
 * `p` shows the fragment header, the IPv6 header lies `hidden` bytes before it. lwIP's
 * reassembly reads the current-packet header; the whole datagram passes the hook again.
 * False (all hidden bytes exposed again) for a packet whose lengths do not add up.
 */
bool reassemble_ipv6(TcpipCtx *ctx, pbuf *p, uint16_t hidden) {
    auto *iph = reinterpret_cast<ip6_hdr *>(static_cast<uint8_t *>(p->payload) - hidden);
    size_t total = IP6_HLEN + size_t(IP6H_PLEN(iph));
    // `total` counts from the IPv6 header, `tot_len` from the fragment header. With 40 bytes
    // hidden and a payload length of 1408, total is 1448, so at least 1408 bytes must be left
    // here; if there are 1410, the last 2 are trimmed below.
    if (total < size_t(hidden) + IP6_FRAG_HLEN || total > size_t(p->tot_len) + hidden) {
        pbuf_add_header_force(p, hidden);
        return false;
    }
    if (total - hidden < p->tot_len) {
        pbuf_realloc(p, uint16_t(total - hidden));
    }
    // ip6_reass tells datagrams apart by the addresses in this state, which is normally set only
    // after the hook.
    ip_data.current_ip6_header = iph;
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, iph->src);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, iph->dest);
    // Takes `p` in any case and gives null until the last gap is filled. The fragment header is
    // gone from the whole datagram, so its second pass goes on to the transport filters.
    pbuf *whole = ip6_reass(p);
    tcpip_clear_current_packet();
    if (whole != nullptr) {
        // lwIP's reassembly leaves the payload length 8 short (its own input never reads it
        // again); the datagram goes through the input once more, which trims to that length.
        IP6H_PLEN_SET(static_cast<ip6_hdr *>(whole->payload), uint16_t(whole->tot_len - IP6_HLEN));
        tcpip_netif_input(ctx, whole);
    }
    return true;
}

// The headers the IPv6 hook steps over. Any other value ends its walk and is treated as the
// transport protocol.
bool is_ipv6_extension_header(uint8_t next) {
    return next == IP6_NEXTH_HOPBYHOP || next == IP6_NEXTH_ROUTING || next == IP6_NEXTH_FRAGMENT
            || next == IP6_NEXTH_DESTOPTS;
}

} // namespace

// Creates all five timers but starts only the one-second ones; the TCP pair waits for
// tcp_timer_needed. On failure nothing stays behind and init may be tried again.
int libevent_lwip_init(TcpipCtx *ctx) {
    std::scoped_lock l(g_port_mutex);
    if (g_port != nullptr) {
        return ERR_ALREADY;
    }
    auto *port = new LwipPort;
    port->ctx = ctx;
    port->loop = ctx->parameters.event_loop;
    port->base = vpn_event_loop_get_base(port->loop);
    port->tcp_fast = event_new(port->base, -1, EV_PERSIST, on_tcp_fast, nullptr);
    port->tcp_slow = event_new(port->base, -1, EV_PERSIST, on_tcp_slow, nullptr);
    port->ip_reass = event_new(port->base, -1, EV_PERSIST, on_ip_reass, nullptr);
    port->ip6_reass = event_new(port->base, -1, EV_PERSIST, on_ip6_reass, nullptr);
    port->nd6 = event_new(port->base, -1, EV_PERSIST, on_nd6, nullptr);
    if (port->tcp_fast == nullptr || port->tcp_slow == nullptr || port->ip_reass == nullptr
            || port->ip6_reass == nullptr || port->nd6 == nullptr) {
        errlog(port->log, "failed to create timers");
        free_port(port);
        return ERR_MEM;
    }
    event_add(port->ip_reass, &SLOW_PERIOD);
    event_add(port->ip6_reass, &SLOW_PERIOD);
    event_add(port->nd6, &SLOW_PERIOD);
    // Must precede lwip_init, which ends in sys_timeouts_init, and that aborts while g_port is
    // null.
    g_port = port;
    lwip_init();
    return ERR_OK;
}

void libevent_lwip_deinit() {
    std::scoped_lock l(g_port_mutex);
    if (g_port != nullptr) {
        // Incomplete datagrams hold input packets: age them out now, while their owners exist.
        for (int i = 0; i <= IP_REASS_MAXAGE; ++i) {
            // One call more than the maximum age: an entry starting at age N needs N calls to
            // count down to zero, and the next one frees it.
            ip_reass_tmr();
        }
        for (int i = 0; i <= IPV6_REASS_MAXAGE; ++i) {
            ip6_reass_tmr();
        }
        free_port(g_port);
        g_port = nullptr;
    }
}

bool libevent_lwip_tcp_timers_active() {
    return g_port != nullptr && g_port->tcp_timers_active;
}

// Init callback for netif_add, which has already stored the context in `state`. Both flags are
// needed, as lwIP routes only through an interface that is up and has its link up. The MTU must
// fit in 16 bits.
err_t libevent_lwip_netif_init(netif *nif) {
    nif->flags |= NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    nif->name[0] = 't';
    nif->name[1] = 'n';
    nif->output = output_ip4;
    nif->output_ip6 = output_ip6;
    nif->mtu = uint16_t(ctx_of(nif)->parameters.mtu_size);
    return ERR_OK;
}

} // namespace qv

using namespace qv;

extern "C" {

// Milliseconds for lwIP, for example 12 s and 345678 us give 12345. The value wraps after about 49
// days, so only differences between two readings mean anything. During loop callbacks the cached
// time of the loop is used, which saves a system call.
u32_t sys_now(void) {
    timeval tv{};
    if (g_port != nullptr) {
        event_base_gettimeofday_cached(g_port->base, &tv);
    } else {
        gettimeofday(&tv, nullptr);
    }
    return u32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
}

// lwIP calls this at the end of lwip_init: only our init may get there.
void sys_timeouts_init(void) {
    if (g_port == nullptr) {
        libevent_lwip_assert("Please don't call lwip_init() directly, use libevent_lwip_init()", __FILE__, __LINE__);
    }
}

// No lwIP module of this configuration uses one-shot timeouts; the cyclic timers are ours.
void sys_timeout(u32_t, sys_timeout_handler, void *) {
}

void sys_untimeout(sys_timeout_handler, void *) {
}

// lwIP calls this whenever it puts a connection on one of its lists. The flag keeps timers that
// already run from being added again, which would restart their periods and could put off a tick.
void tcp_timer_needed(void) {
    if (g_port != nullptr && !g_port->tcp_timers_active && !tcp_pcbs_idle()) {
        g_port->tcp_timers_active = true;
        event_add(g_port->tcp_fast, &TCP_FAST_PERIOD);
        event_add(g_port->tcp_slow, &TCP_SLOW_PERIOD);
    }
}

void libevent_lwip_log_debug(const char *format, ...) {
    if (g_port == nullptr) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had: for 1500 characters the buffer
    // holds 1023 and the terminator.
    size_t len = std::min(size_t(n), sizeof(buffer) - 1);
    if (len > 0 && buffer[len - 1] == '\n') {
        buffer[--len] = '\0';
    }
    errlog(g_port->log, "{}", std::string_view(buffer, len));
}

// Writes to stderr rather than to the port's logger, because it can be called while there is no
// port.
void libevent_lwip_assert(const char *message, const char *file, int line) {
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", message, file, line);
    fflush(stderr);
    abort();
}

uint32_t libevent_lwip_rand(void) {
    uint32_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != ssize_t(sizeof(value))) {
        value = uint32_t(random());
    }
    return value;
}

// Zero on a malformed header leaves the packet to lwIP's own checks, which drop it. The address
// change lets lwIP accept a packet to any destination, as it takes only those addressed to the
// interface.
int libevent_lwip_ip4_input_hook(pbuf *p, netif *inp) {
    if (p->len < IP_HLEN) {
        return 0;
    }
    const auto *iph = static_cast<const ip_hdr *>(p->payload);
    ip_addr_t src;
    ip_addr_t dst;
    ip_addr_copy_from_ip4(src, iph->src);
    ip_addr_copy_from_ip4(dst, iph->dest);
    if (ip4_addr_isany_val(*ip_2_ip4(&src)) || ip4_addr_isany_val(*ip_2_ip4(&dst))) {
        pbuf_free(p);
        return 1;
    }
    // Written directly: netif_set_ipaddr would abort every pcb bound to the old address.
    ip_addr_copy(inp->ip_addr, dst);

    uint16_t hlen = IPH_HL_BYTES(iph);
    if (hlen < IP_HLEN || hlen > p->len) {
        return 0;
    }
    TcpipCtx *ctx = static_cast<TcpipCtx *>(inp->state);
    // True for a non-zero offset or the more-fragments bit, so for first, middle and last
    // fragments alike; the don't-fragment bit alone does not count.
    if ((IPH_OFFSET(iph) & PP_HTONS(IP_OFFMASK | IP_MF)) != 0) {
        // A fragment carries no transport header to filter on: reassemble first, then the
        // whole datagram passes this hook again.
        uint16_t total = lwip_ntohs(IPH_LEN(iph));
        if (total < hlen || total > p->tot_len) {
            return 0;
        }
        if (total < p->tot_len) {
            pbuf_realloc(p, total);
        }
        // ip4_reass keeps the fragment and returns null until the datagram is complete. The result
        // has its offset field cleared, so it does not come back to this branch.
        if (pbuf *whole = ip4_reass(p)) {
            tcpip_netif_input(ctx, whole);
        }
        return 1;
    }
    uint8_t proto = IPH_PROTO(iph);
    uint8_t ttl = IPH_TTL(iph);
    // The filters expect the payload at the transport header; `hlen` lets them expose the IP
    // header again.
    pbuf_remove_header(p, hlen);
    bool consumed = false;
    switch (proto) {
    case IP_PROTO_TCP:
        consumed = tcp_cm_filter(ctx, p, hlen, &src, &dst);
        break;
    case IP_PROTO_UDP:
        consumed = udp_cm_filter(ctx, p, hlen, &src, &dst);
        break;
    case IP_PROTO_ICMP:
        // The filter reads the id and seqno in bytes 4 to 7, so the 8-byte echo header must lie in
        // the first buffer. Other ICMP messages go on to lwIP.
        if (p->len >= 8 && static_cast<const uint8_t *>(p->payload)[0] == ICMP_ECHO) {
            consumed = icmp_rm_filter(ctx, p, hlen, &src, &dst, ttl);
        }
        break;
    default:
        // Dropped here silently; lwIP would answer with an ICMP protocol unreachable.
        pbuf_free(p);
        return 1;
    }
    // lwIP parses from the IP header, so it must be visible again. A consumed packet may be freed
    // already and must not be touched.
    if (!consumed) {
        pbuf_add_header_force(p, hlen);
    }
    return consumed ? 1 : 0;
}

int libevent_lwip_ip6_input_hook(pbuf *p, netif *inp) {
    if (p->len < IP6_HLEN) {
        return 0;
    }
    const auto *iph = static_cast<const ip6_hdr *>(p->payload);
    ip_addr_t src;
    ip_addr_t dst;
    ip_addr_copy_from_ip6_packed(src, iph->src);
    ip_addr_copy_from_ip6_packed(dst, iph->dest);
    if (ip6_addr_isany(ip_2_ip6(&src)) || ip6_addr_isany(ip_2_ip6(&dst))) {
        pbuf_free(p);
        return 1;
    }
    ip_addr_copy(inp->ip6_addr[1], dst);
    // lwIP ignores an address slot that is not in a valid state, so the destination would not
    // count as ours without this.
    inp->ip6_addr_state[1] = IP6_ADDR_PREFERRED;

    uint8_t next = IP6H_NEXTH(iph);
    uint8_t hop_limit = IP6H_HOPLIM(iph);
    TcpipCtx *ctx = static_cast<TcpipCtx *>(inp->state);
    // Bytes stripped from the front so far, needed to expose the IPv6 header again: 40 at first,
    // 48 after one 8-byte extension header.
    uint16_t hidden = IP6_HLEN;
    pbuf_remove_header(p, IP6_HLEN);
    while (is_ipv6_extension_header(next)) {
        const auto *ext = static_cast<const uint8_t *>(p->payload);
        // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. A
        // fragment header has a reserved zero there, which gives its fixed 8. Fewer than 2 bytes
        // give 0 and end the walk.
        size_t ext_len = p->len >= 2 ? (size_t(ext[1]) + 1) * 8 : 0;
        if (p->len == 0 || ext_len == 0 || ext_len > p->len) {
            pbuf_add_header_force(p, hidden);
            return 0;
        }
        if (next == IP6_NEXTH_FRAGMENT) {
            // No restoring here: on failure reassemble_ipv6 has already exposed the hidden bytes.
            return reassemble_ipv6(ctx, p, hidden) ? 1 : 0;
        }
        next = ext[0];
        pbuf_remove_header(p, ext_len);
        hidden += uint16_t(ext_len);
    }
    bool consumed = false;
    switch (next) {
    case IP6_NEXTH_TCP:
        consumed = tcp_cm_filter(ctx, p, hidden, &src, &dst);
        break;
    case IP6_NEXTH_UDP:
        consumed = udp_cm_filter(ctx, p, hidden, &src, &dst);
        break;
    case IP6_NEXTH_ICMP6:
    case IP6_NEXTH_NONE:
        if (p->len >= 8 && static_cast<const uint8_t *>(p->payload)[0] == ICMP6_TYPE_EREQ) {
            consumed = icmp_rm_filter(ctx, p, hidden, &src, &dst, hop_limit);
        }
        break;
    default:
        pbuf_free(p);
        return 1;
    }
    if (!consumed) {
        pbuf_add_header_force(p, hidden);
    }
    return consumed ? 1 : 0;
}

} // extern "C"
