/*
 * Runs an lwIP stack on an event loop, between a source of raw IP packets (a TUN descriptor, or
 * packets the caller hands in) and a handler that receives events. Incoming packets are wrapped as
 * pbufs without a copy and pushed into the lwIP netif. Outgoing pbufs are written to the
 * descriptor, singly or gathered into batches that a scheduled flush writes, or passed to the
 * handler. The handler may close a connection or the whole stack from inside an event, so the
 * callbacks and calls that move data hold a TcpipCall. When the outermost one ends, its destructor
 * runs the deferred closes and frees a closed context.
 */
#include "tcpip/tcpip.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/event.h>

#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/ip.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"

#include "common/event_loop.h"
#include "libevent_lwip.h"
#include "packet_buffer_pool.h"
#include "pcap_writer.h"
#include "tcpip_internal.h"

namespace qv {

static const Logger g_api_log{"TCPIP.API"};

static constexpr int DEFAULT_MTU = 1500;
// Bounds one wake-up so that a busy device cannot starve the other events of the loop. The read
// event is persistent and level-triggered, so whatever is left wakes the callback again.
static constexpr int TUN_READS_PER_WAKEUP = 64;
/** The largest super-segment a read may bring beyond the MTU: a whole 64 KiB IP packet. */
static constexpr size_t TUN_OVERFLOW_SIZE = 65536;
static constexpr timeval TICK_PERIOD{3, 0};
/** Any fixed non-zero address: every incoming packet overwrites it before lwIP looks. */
static constexpr uint32_t PLACEHOLDER_IPV4 = PP_HTONL(LWIP_MAKEU32(198, 18, 0, 1));

// The key starts zeroed and an IPv4 address fills only the first 4 of its 16 bytes. The other 12
// must stay zero, because the hash reads them too and equal flows have to hash alike. Ports are
// stored in the byte order they come in.
TcpipFlowKey TcpipFlowKey::make(const ip_addr_t *src, uint16_t src_port, const ip_addr_t *dst, uint16_t dst_port) {
    TcpipFlowKey key{};
    auto fill = [](const ip_addr_t *addr, uint8_t *type, uint8_t *bytes) {
        *type = IP_GET_TYPE(addr);
        if (IP_IS_V6(addr)) {
            std::memcpy(bytes, ip_2_ip6(addr)->addr, 16);
        } else {
            std::memcpy(bytes, &ip_2_ip4(addr)->addr, 4);
        }
    };
    fill(src, &key.src_type, key.src);
    fill(dst, &key.dst_type, key.dst);
    key.src_port = src_port;
    key.dst_port = dst_port;
    return key;
}

size_t TcpipFlowKeyHash::operator()(const TcpipFlowKey &key) const {
    // FNV-1a over the whole record (it has no padding).
    static_assert(sizeof(TcpipFlowKey) == 38);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&key);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < sizeof(key); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return size_t(h);
}

// Inside a loop callback this is the time libevent cached for the current round, so it costs no
// system call but can lag slightly behind the real clock.
timeval tcpip_now(TcpipCtx *ctx) {
    timeval tv{};
    event_base_gettimeofday_cached(vpn_event_loop_get_base(ctx->parameters.event_loop), &tv);
    return tv;
}

timeval tcpip_deadline(TcpipCtx *ctx, int seconds) {
    timeval tv = tcpip_now(ctx);
    tv.tv_sec += seconds;
    return tv;
}

// Strict order: equal times are not before each other. For example {5, 999999} is before {6, 0},
// since the microseconds count only when the seconds match.
bool tcpip_time_before(const timeval &a, const timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

std::string tcpip_addr_str(const ip_addr_t *addr) {
    char buffer[IP6ADDR_STRLEN_MAX];
    return ipaddr_ntoa_r(addr, buffer, sizeof(buffer)) != nullptr ? buffer : "";
}

// The port comes in host order and is swapped here, while lwIP keeps addresses in network order
// already, so those are copied as they are.
SockAddrStorage tcpip_make_sockaddr(const ip_addr_t *addr, uint16_t port) {
    SockAddrStorage storage{};
    if (IP_IS_V6(addr)) {
        storage.sin6.sin6_family = AF_INET6;
        storage.sin6.sin6_port = htons(port);
        std::memcpy(&storage.sin6.sin6_addr, ip_2_ip6(addr)->addr, 16);
    } else {
        storage.sin.sin_family = AF_INET;
        storage.sin.sin_port = htons(port);
        storage.sin.sin_addr.s_addr = ip_2_ip4(addr)->addr;
    }
    return storage;
}

// Takes over p in every case: lwIP owns it after ERR_OK, and it is freed here after an error, so
// the caller must not touch it afterwards.
err_t tcpip_netif_input(TcpipCtx *ctx, pbuf *p) {
    // A packet that re-enters is checked in full, even from inside the input of one that is not.
    uint16_t flags = ctx->lwip_netif->chksum_flags;
    NETIF_SET_CHECKSUM_CTRL(ctx->lwip_netif, ctx->checksum_flags);
    err_t err = ctx->lwip_netif->input(p, ctx->lwip_netif);
    // Puts back what was set on entry, not the default: an outer process_input_packet may have
    // relaxed the checks for a packet that is still being processed.
    NETIF_SET_CHECKSUM_CTRL(ctx->lwip_netif, flags);
    if (err != ERR_OK) {
        pbuf_free(p);
    }
    return err;
}

// Fills lwIP's global record of the packet being received, for functions that read the addresses
// and netif from there and not from their arguments. The payload of p must point at the IP header.
// Pair it with tcpip_clear_current_packet.
void tcpip_set_current_packet(netif *nif, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst) {
    ip_data.current_netif = nif;
    ip_data.current_input_netif = nif;
    if (IP_IS_V6(src)) {
        ip_data.current_ip6_header = static_cast<ip6_hdr *>(p->payload);
        ip_data.current_ip4_header = nullptr;
    } else {
        ip_data.current_ip4_header = static_cast<const ip_hdr *>(p->payload);
        ip_data.current_ip6_header = nullptr;
    }
    ip_addr_copy(ip_data.current_iphdr_src, *src);
    ip_addr_copy(ip_data.current_iphdr_dest, *dst);
}

// Without this the globals would keep pointing into a pbuf that may be freed next.
void tcpip_clear_current_packet() {
    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip_addr_set_zero(&ip_data.current_iphdr_src);
    ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

// The ICMPv6 function takes the addresses and the netif from lwIP's current-packet globals, so
// they are set just around the call. The ICMPv4 one reads the IP header at the start of p and
// needs no such setup. The caller keeps p.
void tcpip_send_unreachable(TcpipCtx *ctx, pbuf *p, const ip_addr_t *src, const ip_addr_t *dst) {
    if (IP_IS_V6(src)) {
        tcpip_set_current_packet(ctx->lwip_netif, p, src, dst);
        icmp6_dest_unreach(p, ICMP6_DUR_NO_ROUTE);
        tcpip_clear_current_packet();
    } else {
        icmp_dest_unreach(p, ICMP_DUR_NET);
    }
}

namespace {

// One heap object per incoming packet, tying the lwIP pbuf to the buffer it refers to. The custom
// member must stay first: free_input_pbuf and tcpip_held_bytes cast a pbuf pointer straight to
// this type.
struct InputPbuf {
    pbuf_custom custom;
    VpnPacket packet;
    size_t held; ///< the bytes the packet's buffer pins (a TUN read pins the whole buffer)
};

// lwIP calls this when the last reference to the pbuf is dropped, which can be long after the
// input call returned. The buffer goes back to its owner first, then the wrapper that remembers
// the owner is deleted.
void free_input_pbuf(pbuf *p) {
    auto *wrapper = reinterpret_cast<InputPbuf *>(p);
    if (wrapper->packet.release != nullptr) {
        wrapper->packet.release(wrapper->packet.arg, const_cast<uint8_t *>(wrapper->packet.data));
    }
    delete wrapper;
}

// For packets that have no wrapper. Once an InputPbuf exists, the release belongs to
// free_input_pbuf, and calling both would release the buffer twice.
void release_packet(const VpnPacket &packet) {
    if (packet.release != nullptr) {
        packet.release(packet.arg, const_cast<uint8_t *>(packet.data));
    }
}

// A capture that fails to write ends here while traffic goes on. The value -1 is what the other
// functions test to see that no capture runs.
void stop_capture(TcpipCtx *ctx) {
    close(ctx->pcap_fd);
    ctx->pcap_fd = -1;
}

// Release function for buffers made with new[] outside the pool; such a packet needs no owner, so
// the argument is unused.
void free_whole_packet(void *, uint8_t *data) {
    delete[] data;
}

/** `checked`: the packet's TCP or UDP checksum is known good (the kernel verified or we completed it). */
void process_input_packet(TcpipCtx *ctx, const VpnPacket &packet, size_t held, bool checked = false) {
    // The capture comes before the size check and before lwIP, so it also records packets that are
    // dropped below.
    if (ctx->pcap_fd >= 0) {
        iovec chunk{const_cast<uint8_t *>(packet.data), packet.size};
        if (!pcap_write_packet(ctx->pcap_fd, tcpip_now(ctx), &chunk, 1)) {
            const char *func = "dump_packet_to_pcap";
            QV_LOG_(ctx->log, LOG_LEVEL_DEBUG, "{}: pcap: failed to write packet to file", func);
            stop_capture(ctx);
        }
    }
    // pbuf lengths have 16 bits. Without this check the casts below would cut the size, and a
    // packet of 65536 bytes would become one of 0.
    if (packet.size > UINT16_MAX) {
        release_packet(packet);
        return;
    }
    // From here on the wrapper owns the packet, and each path ends in free_input_pbuf, either
    // directly or through lwIP.
    auto *wrapper = new InputPbuf{};
    wrapper->custom.custom_free_function = free_input_pbuf;
    wrapper->packet = packet;
    // A 60-byte packet in a 1500-byte pool buffer counts as 1500, the memory it really keeps busy.
    // The maximum makes sure that the count never falls below the packet itself.
    wrapper->held = std::max(held, packet.size);
    // PBUF_REF makes lwIP work on the packet's own bytes, so the buffer has to live until the free
    // function runs.
    pbuf *p = pbuf_alloced_custom(PBUF_RAW, uint16_t(packet.size), PBUF_REF, &wrapper->custom,
            const_cast<uint8_t *>(packet.data), uint16_t(packet.size));
    if (p == nullptr) {
        // The pbuf was never set up, so the free function is called directly and not through
        // pbuf_free, which would look at its reference count.
        free_input_pbuf(&wrapper->custom.pbuf);
        return;
    }
    // Only for this input: a packet that re-enters later (a held SYN, a queued datagram) is
    // checked again, and its checksum is complete by then.
    if (checked) {
        NETIF_SET_CHECKSUM_CTRL(ctx->lwip_netif,
                ctx->checksum_flags & ~(NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP));
    }
    err_t err = ctx->lwip_netif->input(p, ctx->lwip_netif);
    if (checked) {
        NETIF_SET_CHECKSUM_CTRL(ctx->lwip_netif, ctx->checksum_flags);
    }
    // After ERR_OK the pbuf belongs to lwIP and may be gone already, so p is touched only on
    // failure.
    if (err != ERR_OK) {
        pbuf_free(p);
        errlog(ctx->log, "data from TUN: netif_input failed ({})", int(err));
    }
}

/**
 * One read of a descriptor whose packets carry a virtio-net header: the header apart, the
 * packet into the pool buffer and, in TSO or USO mode, what lies beyond the MTU into the overflow.
 * A packet longer than the pool buffer moves into a buffer of its own size.
 */
ssize_t read_vnet_packet(TcpipCtx *ctx, VpnPacket &packet, size_t &buffer_size, virtio_net_hdr &vh) {
    iovec chunks[3] = {{&vh, sizeof(vh)}, {const_cast<uint8_t *>(packet.data), packet.size},
            {ctx->tun_overflow.get(), TUN_OVERFLOW_SIZE}};
    ssize_t n = readv(ctx->parameters.tun_fd, chunks, ctx->tun_overflow != nullptr ? 3 : 2);
    if (n <= 0) {
        return n;
    }
    if (size_t(n) < sizeof(vh)) {
        // Not even a header: ends this wake-up like an empty read.
        return 0;
    }
    size_t len = size_t(n) - sizeof(vh);
    // Example with a 1500-byte pool buffer and a 9000-byte packet: readv puts 1500 bytes into the
    // pool buffer and 7500 into the overflow, and both parts are joined in a new 9000-byte buffer.
    // The overflow is then free for the next read. This branch implies that the overflow exists,
    // because with two chunks readv cannot return more than the header and the pool buffer. The
    // caller sees the new buffer through the two references.
    if (len > packet.size) {
        auto *whole = new uint8_t[len];
        std::memcpy(whole, packet.data, packet.size);
        std::memcpy(whole + packet.size, ctx->tun_overflow.get(), len - packet.size);
        release_packet(packet);
        packet = {whole, len, free_whole_packet, nullptr};
        buffer_size = len;
    }
    return ssize_t(len);
}

/**
 * Feeds the datagrams of a UDP super-packet to the stack one by one, each in a pool buffer
 * (or one of its own size when the segments are larger) with a complete checksum; drops a
 * malformed one. Releases the packet.
 */
void process_udp_super_packet(TcpipCtx *ctx, const VpnPacket &packet, const virtio_net_hdr &vh) {
    TunUdpSegments s;
    if (!tun_udp_segments(packet.data, packet.size, vh, s)) {
        dbglog(ctx->log, "data from TUN: malformed UDP super-packet of {} bytes dropped", packet.size);
        release_packet(packet);
        return;
    }
    tracelog(ctx->log, "data from TUN: {} datagrams of {} bytes in one packet", s.count, s.gso_size);
    for (size_t i = 0; i < s.count; ++i) {
        // Each datagram gets its own copy of the headers, and the last one may be shorter. With
        // 2828 bytes in all, a 28-byte header and a segment size of 1200, the sizes are 1228, 1228
        // and 28 + 400 = 428.
        size_t size = s.header_len + std::min(s.gso_size, packet.size - s.header_len - i * s.gso_size);
        VpnPacket datagram = ctx->pool->take();
        if (datagram.size < size) {
            release_packet(datagram);
            datagram = {new uint8_t[size], size, free_whole_packet, nullptr};
        }
        // Saved before datagram.size shrinks to the datagram's length, so that the full buffer is
        // what counts as held.
        size_t buffer_size = datagram.size;
        datagram.size = tun_udp_segment(packet.data, packet.size, s, i, const_cast<uint8_t *>(datagram.data));
        process_input_packet(ctx, datagram, buffer_size, true);
    }
    release_packet(packet);
}

/**
 * A read error other than "try again": the device is gone (EBADFD once it was deleted, EIO,
 * ...) and the descriptor would poll ready for ever. Logged once; the descriptor is not read
 * again and the handler learns of it.
 */
void stop_reading_tun(TcpipCtx *ctx, int err) {
    errlog(ctx->log, "data from TUN: read failed (errno={}), reading stops: {}", err, strerror_text(err));
    // Deleting the event only stops the polling; the object stays for tcpip_free. It comes before
    // the handler is told, because the handler may close the stack in response.
    event_del(ctx->tun_event);
    TcpipTunReadFailedEvent event{err};
    ctx->raise(TCPIP_EVENT_TUN_READ_FAILED, &event);
}

// Takes a fresh buffer for each read, because the stack may still hold the previous one. The
// closed flag is tested every round, since the handler can close the stack while a packet is being
// processed.
void process_data_from_tun(TcpipCtx *ctx) {
    bool vnet = ctx->parameters.tun_offload != TCPIP_TUN_OFFLOAD_NONE;
    for (int i = 0; i < TUN_READS_PER_WAKEUP && !ctx->closed; ++i) {
        VpnPacket packet = ctx->pool->take();
        size_t buffer_size = packet.size;
        // Zeroed so that in plain mode, where no virtio-net header is read, the tests below find
        // neither a super-packet nor a checksum flag and lwIP checks the packet in full.
        virtio_net_hdr vh{};
        ssize_t n = vnet ? read_vnet_packet(ctx, packet, buffer_size, vh)
                         : read(ctx->parameters.tun_fd, const_cast<uint8_t *>(packet.data), packet.size);
        if (n <= 0) {
            // Saved at once, because releasing the buffer may change errno.
            int err = errno;
            release_packet(packet);
            // EAGAIN is the normal end: the descriptor is drained. These errors and an empty read
            // just end the wake-up, and the event stays armed.
            if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                stop_reading_tun(ctx, err);
            }
            return;
        }
        tracelog(ctx->log, "data from TUN: {} bytes", n);
        packet.size = size_t(n);
        // Only UDP super-packets are split. A TCP one continues below and reaches lwIP as a single
        // large segment.
        if (vh.gso_type == VIRTIO_NET_HDR_GSO_UDP_L4) {
            process_udp_super_packet(ctx, packet, vh);
            continue;
        }
        bool checked = (vh.flags & VIRTIO_NET_HDR_F_DATA_VALID) != 0;
        // Here the checksum field is only partly filled in, so it must be completed before lwIP
        // looks. The result replaces the flag above: if it is false, lwIP verifies the packet
        // itself.
        if ((vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0) {
            checked = tun_complete_checksum(const_cast<uint8_t *>(packet.data), packet.size, vh);
        }
        process_input_packet(ctx, packet, buffer_size, checked);
    }
}

void tun_event_callback(evutil_socket_t fd, short what, void *arg) {
    auto *ctx = static_cast<TcpipCtx *>(arg);
    const char *func = "tun_event_callback";
    QV_LOG_(ctx->log, LOG_LEVEL_TRACE, "{}: tun event: socket {} - events: {}{}{}{}", func, int(fd),
            (what & EV_TIMEOUT) ? " timeout" : "", (what & EV_READ) ? " read" : "", (what & EV_WRITE) ? " write" : "",
            (what & EV_SIGNAL) ? " signal" : "");
    // Keeps the context alive until this function returns, even if the handler closes the stack
    // during the reads.
    TcpipCall call(ctx);
    process_data_from_tun(ctx);
}

/**
 * Writes one packet behind its virtio-net header (the first chunk); 0 or the write's errno.
 * The packet of a failed write is lost (TCP sends its segments again); the first failure of a
 * run is logged as an error, its end with the count.
 */
int write_to_tun(TcpipCtx *ctx, const iovec *chunks, size_t count) {
    if (writev(ctx->parameters.tun_fd, chunks, int(count)) < 0) {
        // Saved before the logging, which may overwrite errno.
        int err = errno;
        if (ctx->tun_write_failures++ == 0) {
            errlog(ctx->log, "TUN output: write failed, packets are lost until a write succeeds: {} (errno={})",
                    strerror_text(err), err);
        } else {
            dbglog(ctx->log, "TUN output: write failed (errno={})", err);
        }
        return err;
    }
    if (ctx->tun_write_failures != 0) {
        infolog(ctx->log, "TUN output: writes succeed again after {} failed", ctx->tun_write_failures);
        ctx->tun_write_failures = 0;
    }
    // The capture sees the packet without the virtio-net header.
    if (ctx->pcap_fd >= 0 && !pcap_write_packet(ctx->pcap_fd, tcpip_now(ctx), chunks + 1, count - 1)) {
        const char *func = "dump_packet_iovec_to_pcap";
        QV_LOG_(ctx->log, LOG_LEVEL_DEBUG, "{}: pcap: failed to write packet to file", func);
        stop_capture(ctx);
    }
    return 0;
}

/** Writes whichever batch holds packets. */
void flush_tun_batch(TcpipCtx *ctx) {
    // tcpip_tun_output fills one batch only while the other is empty, so the fixed order of the
    // two writes here does not reorder packets.
    if (!ctx->tun_batch.empty()) {
        std::span<const iovec> chunks = ctx->tun_batch.chunks();
        tracelog(ctx->log, "TUN output: {} segments in one write", ctx->tun_batch.segments());
        write_to_tun(ctx, chunks.data(), chunks.size());
        // Cleared after the write, as the chunks belong to the batch, and also when the write
        // failed: lost packets are not kept for another try.
        ctx->tun_batch.clear();
    }
    if (!ctx->tun_datagrams.empty()) {
        std::span<const iovec> chunks = ctx->tun_datagrams.chunks();
        tracelog(ctx->log, "TUN output: {} datagrams in one write", ctx->tun_datagrams.datagrams());
        write_to_tun(ctx, chunks.data(), chunks.size());
        ctx->tun_datagrams.clear();
    }
}

void tun_flush_callback(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<TcpipCtx *>(arg);
    TcpipCall call(ctx);
    // Reset before anything is sent, so that output produced below can schedule the next flush.
    ctx->tun_flush_scheduled = false;
    // A failed output closes its connection, and the handler may close the stack from inside that event.
    tcp_cm_output_pending(ctx);
    // If the stack was closed meanwhile, the batches are written by tcpip_free once the outermost
    // call ends.
    if (!ctx->closed) {
        flush_tun_batch(ctx);
    }
}

// The guard spans both ticks, so the context outlives a close that the handler makes during the
// first.
void tick_callback(evutil_socket_t, short, void *arg) {
    auto *ctx = static_cast<TcpipCtx *>(arg);
    TcpipCall call(ctx);
    tcp_cm_timer_tick(ctx);
    udp_cm_timer_tick(ctx);
}

// On failure the events created so far stay in the context, and the caller has to run tcpip_free
// to release them.
bool configure_events(TcpipCtx *ctx) {
    event_base *base = vpn_event_loop_get_base(ctx->parameters.event_loop);
    if (base == nullptr) {
        errlog(ctx->log, "configure: no event base provided");
        return false;
    }
    if (ctx->parameters.tun_fd != -1) {
        ctx->tun_event = event_new(base, ctx->parameters.tun_fd, EV_READ | EV_PERSIST, tun_event_callback, ctx);
        if (ctx->tun_event == nullptr) {
            errlog(ctx->log, "configure: failed to create TUN event");
            return false;
        }
        if (event_add(ctx->tun_event, nullptr) != 0) {
            errlog(ctx->log, "configure: failed to add TUN event");
            return false;
        }
    }
    // This event has neither a descriptor nor a timeout: it fires only when tcpip_schedule_flush
    // activates it. It exists in TSO mode alone, the only mode that gathers packets.
    if (tcpip_tso(ctx)) {
        ctx->tun_flush_event = event_new(base, -1, 0, tun_flush_callback, ctx);
        if (ctx->tun_flush_event == nullptr) {
            errlog(ctx->log, "configure: failed to create TUN event");
            return false;
        }
    }
    ctx->tick_event = event_new(base, -1, EV_PERSIST, tick_callback, ctx);
    if (ctx->tick_event == nullptr) {
        errlog(ctx->log, "init: failed to create event");
        return false;
    }
    if (event_add(ctx->tick_event, &TICK_PERIOD) != 0) {
        errlog(ctx->log, "configure: failed to add TUN event");
        return false;
    }
    tracelog(ctx->log, "configure: OK");
    return true;
}

// The capture is optional: each failure is logged and leaves pcap_fd unset, and the stack starts
// without it.
void open_pcap_file(TcpipCtx *ctx) {
    const std::string &name = *ctx->parameters.pcap_filename;
    // Always a new file, owner-only, and never through a planted symbolic link: an existing
    // file (whatever its mode and owner) is replaced, not reused.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(name.c_str(), FLAGS, 0600);
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link is not a regular file and is left in
    // place. The second open is exclusive as well and fails if another file took the name in
    // between.
    if (fd < 0 && errno == EEXIST && lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)
            && unlink(name.c_str()) == 0) {
        fd = open(name.c_str(), FLAGS, 0600);
    }
    if (fd < 0) {
        errlog(ctx->log, "pcap: can't open output file: {}", strerror_text(errno));
        return;
    }
    if (!pcap_write_header(fd)) {
        errlog(ctx->log, "pcap: failed to write file header: {}", strerror_text(errno));
        close(fd);
        return;
    }
    ctx->pcap_fd = fd;
    infolog(ctx->log, "started pcap capture");
}

/** Frees what exists of an instance, in teardown order. */
void tcpip_free(TcpipCtx *ctx, bool lwip_started) {
    // lwip_started is false when init fails before lwIP runs; then only the plain resources below
    // are released. The managers close first, since their last packets may still join a batch, and
    // the flush has to happen while the descriptor is open.
    if (lwip_started) {
        tcp_cm_close(ctx);
        udp_cm_close(ctx);
        icmp_rm_close(ctx);
        flush_tun_batch(ctx);
    }
    if (ctx->lwip_netif != nullptr) {
        if (lwip_started) {
            netif_remove(ctx->lwip_netif);
        }
        delete ctx->lwip_netif;
        ctx->lwip_netif = nullptr;
    }
    if (lwip_started) {
        libevent_lwip_deinit();
    }
    if (ctx->tun_event != nullptr) {
        event_free(ctx->tun_event);
    }
    if (ctx->tick_event != nullptr) {
        event_free(ctx->tick_event);
    }
    if (ctx->tun_flush_event != nullptr) {
        event_free(ctx->tun_flush_event);
    }
    // Comes after the lwIP shutdown, because pbufs freed there may still hand their buffers back.
    if (ctx->pool != nullptr) {
        PacketBufferPool::destroy(ctx->pool);
        ctx->pool = nullptr;
    }
    // The context owns the descriptor, so it is also closed when init fails after the context was
    // created.
    if (ctx->parameters.tun_fd != -1) {
        close(ctx->parameters.tun_fd);
    }
    if (ctx->pcap_fd >= 0) {
        close(ctx->pcap_fd);
    }
    delete ctx;
}

// Builds the instance step by step; a step that fails calls tcpip_free with a flag telling whether
// lwIP was already running. The parameters are copied, so the caller's structure need not outlive
// the call.
TcpipCtx *tcpip_init_internal(const TcpipParameters *parameters) {
    auto *ctx = new (std::nothrow) TcpipCtx{};
    if (ctx == nullptr) {
        errlog(g_api_log, "init: no memory for operation");
        return nullptr;
    }
    ctx->parameters = *parameters;
    if (ctx->parameters.mtu_size <= 0) {
        ctx->parameters.mtu_size = DEFAULT_MTU;
    }
    // Without a descriptor the packets arrive in the caller's buffers, so no pool is needed.
    if (ctx->parameters.tun_fd != -1) {
        ctx->pool = PacketBufferPool::create(size_t(ctx->parameters.mtu_size));
    }
    if (tcpip_tso(ctx)) {
        // Not filled: its pages count only once a super-segment lands in them.
        ctx->tun_overflow.reset(new uint8_t[TUN_OVERFLOW_SIZE]);
        // In TSO mode lwIP does not compute TCP checksums for its output; they are left to the
        // offload path. Every other checksum stays enabled.
        ctx->checksum_flags = NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP;
    }
    if (!configure_events(ctx)) {
        errlog(ctx->log, "init: failed to create events");
        tcpip_free(ctx, false);
        return nullptr;
    }
    ctx->lwip_netif = new (std::nothrow) netif{};
    if (ctx->lwip_netif == nullptr) {
        errlog(ctx->log, "init: no memory for operation");
        tcpip_free(ctx, false);
        return nullptr;
    }
    if (int err = libevent_lwip_init(ctx); err != 0) {
        errlog(ctx->log, "lwip init failed");
        tcpip_free(ctx, false);
        return nullptr;
    }
    // Passes ctx as the netif's state, through which the netif leads back to this instance.
    netif_add_noaddr(ctx->lwip_netif, ctx, libevent_lwip_netif_init, netif_input);
    netif_set_default(ctx->lwip_netif);
    netif_set_up(ctx->lwip_netif);
    // Has to follow the add call, because lwIP resets the netif's checksum flags to all enabled
    // while adding it.
    NETIF_SET_CHECKSUM_CTRL(ctx->lwip_netif, ctx->checksum_flags);
    ip_addr_set_ip4_u32_val(ctx->lwip_netif->ip_addr, PLACEHOLDER_IPV4);

    if (!tcp_cm_init(ctx) || !udp_cm_init(ctx)) {
        tcpip_free(ctx, true);
        return nullptr;
    }
    if (ctx->parameters.pcap_filename.has_value()) {
        open_pcap_file(ctx);
    }
    return ctx;
}

} // namespace

// Only the outermost call does the work: with calls at 2 this merely counts down to 1, and the
// enclosing call finishes the rest.
TcpipCall::~TcpipCall() {
    TcpipCtx *ctx = m_ctx;
    // lwIP is out of its output now: the closes asked for from inside it (each may ask for more).
    for (size_t i = 0; ctx->calls == 1 && i < ctx->deferred_closes.size() && !ctx->closed; ++i) {
        // Copies the entry instead of referring to it: the close may append to the vector and move
        // its storage. The loop uses an index for the same reason.
        auto [id, graceful] = ctx->deferred_closes[i];
        tcp_cm_close_descriptor(ctx, id, graceful);
    }
    if (ctx->calls == 1) {
        ctx->deferred_closes.clear();
    }
    // After a close the context dies here, so nothing may use it once the outermost call has
    // ended.
    if (--ctx->calls == 0 && ctx->closed) {
        tcpip_free(ctx, true);
    }
}

// Counts the memory a chain pins, not its payload. A wrapper made here is recognised by its free
// function, which may be read only after the custom flag has shown that the pbuf has one; other
// pbufs count their own length.
size_t tcpip_held_bytes(const pbuf *p) {
    size_t held = 0;
    for (const pbuf *q = p; q != nullptr; q = q->next) {
        const auto *wrapper = reinterpret_cast<const InputPbuf *>(q);
        if ((q->flags & PBUF_FLAG_IS_CUSTOM) != 0 && wrapper->custom.custom_free_function == free_input_pbuf) {
            held += wrapper->held;
        } else {
            held += q->len;
        }
    }
    return held;
}

// The flag folds many requests into one activation. The callback runs from the loop after the
// current one returns, so packets produced until then can share a write.
void tcpip_schedule_flush(TcpipCtx *ctx) {
    if (!ctx->tun_flush_scheduled) {
        ctx->tun_flush_scheduled = true;
        event_active(ctx->tun_flush_event, EV_TIMEOUT, 0);
    }
}

err_t tcpip_tun_output(TcpipCtx *ctx, pbuf *p, int family) {
    tracelog(ctx->log, "TUN output: {} bytes", p->tot_len);
    if (ctx->parameters.tun_fd != -1 && ctx->parameters.tun_offload != TCPIP_TUN_OFFLOAD_NONE) {
        bool tso = tcpip_tso(ctx);
        if (tso) {
            // A packet that does not continue the batch ends it (and the other batch, whose packets
            // came first); the packets keep their order.
            bool uso = tcpip_uso(ctx);
            if ((ctx->tun_datagrams.empty() && ctx->tun_batch.add(p))
                    || (uso && ctx->tun_batch.empty() && ctx->tun_datagrams.add(p))) {
                // ERR_OK here means queued, not written. A later write failure shows up only in
                // write_to_tun and is not reported to lwIP for this packet.
                tcpip_schedule_flush(ctx);
                return ERR_OK;
            }
            flush_tun_batch(ctx);
            if (ctx->tun_batch.add(p) || (uso && ctx->tun_datagrams.add(p))) {
                tcpip_schedule_flush(ctx);
                return ERR_OK;
            }
        }
        // Reached without TSO, or for a packet that no batch accepts. In the second case the flush
        // above has already written the earlier packets, so this one does not overtake them.
        virtio_net_hdr vh;
        // Allocates only for the rare packet that needs a flat copy.
        std::vector<uint8_t> flat;
        size_t count = TunSegmentBatch::single_chunks(p, tso, vh, flat, ctx->tun_chunks);
        int err = write_to_tun(ctx, ctx->tun_chunks, count);
        // lwIP takes ERR_MEM as a temporary shortage, which fits a full queue (EAGAIN); other
        // errors are reported as ERR_ABRT.
        return err == 0 ? ERR_OK : err == EAGAIN ? ERR_MEM : ERR_ABRT;
    }
    iovec small[16];
    std::vector<iovec> large;
    iovec *chunks = small;
    size_t count = pbuf_clen(p);
    // Chains of up to 16 pbufs use the array on the stack; only longer ones cost an allocation.
    if (count > std::size(small)) {
        large.resize(count);
        chunks = large.data();
    }
    count = 0;
    for (pbuf *q = p; q != nullptr; q = q->next) {
        chunks[count++] = {q->payload, q->len};
    }
    if (ctx->parameters.tun_fd == -1) {
        TcpipTunOutputEvent event{family, count, chunks};
        // While this counter is above zero, tcpip_close_connection postpones TCP closes, because
        // lwIP is still in the middle of its output. The chunks point into the pbufs and are valid
        // only during the event.
        ++ctx->outputs;
        ctx->raise(TCPIP_EVENT_TUN_OUTPUT, &event);
        --ctx->outputs;
    } else if (writev(ctx->parameters.tun_fd, chunks, int(count)) < 0) {
        return errno == EAGAIN ? ERR_MEM : ERR_ABRT;
    }
    if (ctx->pcap_fd >= 0 && !pcap_write_packet(ctx->pcap_fd, tcpip_now(ctx), chunks, count)) {
        const char *func = "dump_packet_iovec_to_pcap";
        QV_LOG_(ctx->log, LOG_LEVEL_DEBUG, "{}: pcap: failed to write packet to file", func);
        stop_capture(ctx);
    }
    return ERR_OK;
}

TcpipCtx *tcpip_open(const TcpipParameters *parameters) {
    if (parameters == nullptr) {
        errlog(g_api_log, "open: nullptr pointer to parameters");
        return nullptr;
    }
    if (parameters->handler.func == nullptr) {
        errlog(g_api_log, "open: bad callbacks");
        return nullptr;
    }
    if (parameters->tun_fd >= 0) {
        // process_data_from_tun reads until the descriptor would block, so a blocking one would
        // stall the whole event loop. The flags already set are kept.
        int flags = fcntl(parameters->tun_fd, F_GETFL);
        if (flags < 0 || fcntl(parameters->tun_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            errlog(g_api_log, "open: failed to make tun fd non-blocking");
            return nullptr;
        }
    }
    TcpipCtx *ctx = tcpip_init_internal(parameters);
    if (ctx == nullptr) {
        errlog(g_api_log, "open: failed");
        return nullptr;
    }
    infolog(g_api_log, "open: OK");
    return ctx;
}

void tcpip_close(TcpipCtx *ctx) {
    if (ctx == nullptr || ctx->closing) {
        return;
    }
    // Two flags: closing stops a second close, for instance from a handler that reacts to the
    // closed events below, while closed, set at the end, allows the context to be freed.
    ctx->closing = true;
    {
        TcpipCall call(ctx);
        // The closed events first, while the handler may still be called; the rest goes with the
        // instance, at once or when the call the handler closed it from ends.
        for (TcpConnection *conn : std::vector(ctx->tcp_closing)) {
            // The loop walks a copy of the list, since the handler may cause changes to the
            // original during the event.
            ctx->raise(TCPIP_EVENT_CONNECTION_CLOSED, conn);
        }
        // Starts from the first entry each time, because a close removes entries and the handler
        // may cause more changes. The loop ends only because each close takes its id out of the
        // map.
        while (!ctx->tcp.by_id.empty()) {
            tcp_cm_close_descriptor(ctx, ctx->tcp.by_id.begin()->first, true);
        }
        while (!ctx->udp.by_id.empty()) {
            udp_cm_close_descriptor(ctx, ctx->udp.by_id.begin()->first);
        }
        ctx->closed = true;
    }
    // The context may be freed already, so the log line uses the API logger and not the one in
    // ctx.
    infolog(g_api_log, "close: OK");
}

void tcpip_tun_input(TcpipCtx *ctx, const VpnPackets *packets) {
    const char *func = "tcpip_process_input_packets";
    if (ctx->parameters.tun_fd != -1) {
        QV_LOG_(g_api_log, LOG_LEVEL_ERROR,
                "{}: tcpip_tun_input: Packets may be passed to tcpip_tun_input only in non-fd mode (tun_fd == -1, "
                "tun_output callback provided)",
                func);
        return;
    }
    QV_LOG_(ctx->log, LOG_LEVEL_TRACE, "{}: TUN: processing {} input packets", func, packets->count);
    TcpipCall call(ctx);
    for (size_t i = 0; i < packets->count; ++i) {
        if (ctx->closed) {
            // The handler closed the stack: what it has not seen goes back.
            release_packet(packets->packets[i]);
            continue;
        }
        QV_LOG_(ctx->log, LOG_LEVEL_TRACE, "{}: TUN: packet length {}", func, packets->packets[i].size);
        // The caller's buffer size is not known here, so the packet's own size counts as held.
        process_input_packet(ctx, packets->packets[i], packets->packets[i].size);
    }
    QV_LOG_(ctx->log, LOG_LEVEL_TRACE, "{}: TUN: processed {} input packets", func, packets->count);
}

// Looks for the id among the TCP connections first, then among the UDP flows. An id that is in
// neither is ignored.
void tcpip_complete_connect_request(TcpipCtx *ctx, uint64_t id, TcpipAction action) {
    TcpipCall call(ctx);
    if (TcpConnection *conn = ctx->tcp.find(id)) {
        tcp_cm_complete_connect_request(ctx, conn, action);
    } else if (UdpConnection *flow = ctx->udp.find(id)) {
        udp_cm_complete_connect_request(ctx, flow, action);
    }
}

int tcpip_send(TcpipCtx *ctx, uint64_t id, const uint8_t *data, size_t length) {
    TcpipCall call(ctx);
    if (TcpConnection *conn = ctx->tcp.find(id)) {
        return tcp_cm_send_data(ctx, conn, data, length);
    }
    if (UdpConnection *flow = ctx->udp.find(id)) {
        return udp_cm_send_data(ctx, flow, data, length);
    }
    // No connection or flow has this id.
    return -1;
}

void tcpip_consume(TcpipCtx *ctx, uint64_t id, size_t n) {
    TcpipCall call(ctx);
    // Applies to TCP only; the id of a UDP flow is ignored.
    if (TcpConnection *conn = ctx->tcp.find(id)) {
        tcp_cm_consume(ctx, conn, n);
    }
}

void tcpip_close_connection(TcpipCtx *ctx, uint64_t id, bool graceful) {
    TcpipCall call(ctx);
    if (ctx->tcp.find(id) != nullptr) {
        if (ctx->outputs > 0) {
            // lwIP may be writing this very pcb: the close waits until it is done.
            ctx->deferred_closes.emplace_back(id, graceful);
            return;
        }
        tcp_cm_close_descriptor(ctx, id, graceful);
    } else if (ctx->udp.find(id) != nullptr) {
        // A UDP flow is closed at once, even during an output, and the graceful flag has no effect
        // on it.
        udp_cm_close_descriptor(ctx, id);
    }
}

void tcpip_reset_at_closed_window(TcpipCtx *ctx, uint64_t id) {
    if (TcpConnection *conn = ctx->tcp.find(id)) {
        tcp_cm_reset_at_closed_window(ctx, conn);
    }
}

TcpipFlowControlInfo tcpip_flow_control_info(TcpipCtx *ctx, uint64_t id) {
    if (TcpConnection *conn = ctx->tcp.find(id)) {
        return tcp_cm_flow_control_info(ctx, conn);
    }
    if (ctx->udp.find(id) != nullptr) {
        // For UDP the figures depend on the MTU alone, not on the state of the flow: an MTU of
        // 1500 gives 1432 and 8388608 (8 MiB).
        return {size_t(ctx->parameters.mtu_size - 68), 8388608};
    }
    // An unknown id yields zeros, so a caller that asks about a connection already gone gets no
    // room to send.
    return {0, 0};
}

void tcpip_process_icmp_reply(TcpipCtx *ctx, const IcmpEchoReply *reply) {
    TcpipCall call(ctx);
    icmp_rm_process_reply(ctx, reply);
}

} // namespace qv
