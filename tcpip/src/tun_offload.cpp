/*
 * Converts between ordinary IP packets and the super-packets that a TUN descriptor exchanges with
 * the kernel behind a virtio-net header. For packets read, tun_complete_checksum finishes a
 * partial checksum, and tun_udp_segments validates a super-packet and fills the layout from which
 * tun_udp_segment builds one datagram per call. For packets written, a batch takes packets through
 * add until one does not fit, offers them as chunks for one gathered write, and is emptied by
 * clear. The clear must follow the write, because the chunks point into the batch and the buffers
 * it references. A packet outside a batch goes through single_chunks.
 */
#include "tun_offload.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace qv {

namespace {

constexpr uint8_t TCP_FLAG_PSH = 0x08;
constexpr uint8_t TCP_FLAG_ACK = 0x10;
// Counted from the start of the transport header, so these serve both for finding the field and as
// csum_offset in the virtio-net header.
constexpr size_t TCP_CHECKSUM_AT = 16;
constexpr size_t UDP_CHECKSUM_AT = 6;

// End-around carry: a wrapped sum is smaller than the word just added, and the lost 2^64 counts as
// 1 in one's complement arithmetic. The extra 1 cannot wrap again.
uint64_t add_carry(uint64_t sum, uint64_t word) {
    sum += word;
    return sum + (sum < word ? 1 : 0);
}

// Copies through memcpy because header fields in a packet buffer need not be aligned.
uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void store16(uint8_t *p, uint16_t v) {
    v = htons(v);
    std::memcpy(p, &v, 2);
}

bool is_ipv4(const uint8_t *ip) {
    return (ip[0] >> 4) == 4;
}

/** The pseudo header's sum (unfolded, in the host's byte order) of an IP packet at `ip`. */
uint64_t pseudo_header_sum(const uint8_t *ip, uint8_t protocol, size_t l4_len) {
    // IPv4 lays out both addresses, a zero byte, the protocol and a 16-bit length in 12 bytes.
    // IPv6 takes 40: both addresses, a 32-bit length whose low half goes to offset 34, three zero
    // bytes and the next header. Both sizes are even, so a caller can go on adding the transport
    // bytes to the returned sum.
    uint8_t pseudo[40]{};
    size_t pseudo_len;
    if (is_ipv4(ip)) {
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = protocol;
        store16(pseudo + 10, uint16_t(l4_len));
        pseudo_len = 12;
    } else {
        std::memcpy(pseudo, ip + 8, 32);
        store16(pseudo + 34, uint16_t(l4_len));
        pseudo[39] = protocol;
        pseudo_len = 40;
    }
    return tun_checksum_add(0, pseudo, pseudo_len);
}

/** Sets the length of the IP packet at `ip` to `total` bytes and, for IPv4, its header checksum. */
void set_ip_length(uint8_t *ip, size_t ip_len, size_t total) {
    if (is_ipv4(ip)) {
        store16(ip + 2, uint16_t(total));
        // The header sum covers its own checksum field, which therefore has to be zero first. The
        // result is stored without htons, since the words were summed as they lie in memory.
        std::memset(ip + 10, 0, 2);
        auto checksum = uint16_t(~tun_checksum_fold(tun_checksum_add(0, ip, ip_len)));
        std::memcpy(ip + 10, &checksum, 2);
    } else {
        // The IPv6 length field leaves out the fixed 40-byte header, and that header has no
        // checksum.
        store16(ip + 4, uint16_t(total - 40));
    }
}

/** Puts the buffers of `p` after its first `skip` bytes into `chunks` from `count` on; the new count. */
size_t add_payload_chunks(pbuf *p, size_t skip, iovec *chunks, size_t count) {
    for (pbuf *q = p; q != nullptr; q = q->next) {
        // Drops buffers that hold nothing but skipped bytes, and empty ones too. With skip 40,
        // buffers of 20, 30 and 1000 bytes give two chunks: the last 10 bytes of the second buffer
        // and the whole third.
        if (skip >= q->len) {
            skip -= q->len;
            continue;
        }
        chunks[count++] = {static_cast<uint8_t *>(q->payload) + skip, size_t(q->len) - skip};
        skip = 0;
    }
    return count;
}

} // namespace

// Wide words give the same folded result as 16-bit ones, because 2^16 is congruent to 1 modulo
// 0xffff. When a sum is built over several calls, only the last piece may have an odd length, or
// the following bytes would land in the wrong half of their words.
uint64_t tun_checksum_add(uint64_t sum, const uint8_t *data, size_t len) {
    for (; len >= 8; data += 8, len -= 8) {
        uint64_t w;
        std::memcpy(&w, data, 8);
        sum = add_carry(sum, w);
    }
    if (len >= 4) {
        uint32_t w;
        std::memcpy(&w, data, 4);
        sum = add_carry(sum, w);
        data += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t w;
        std::memcpy(&w, data, 2);
        sum = add_carry(sum, w);
        data += 2;
        len -= 2;
    }
    if (len == 1) {
        // The odd byte is the first of a word whose second byte is zero, in either byte order.
        uint16_t w = 0;
        std::memcpy(&w, data, 1);
        sum = add_carry(sum, w);
    }
    return sum;
}

uint16_t tun_checksum_fold(uint64_t sum) {
    // One round can leave a new carry: 0x1ffff becomes 0x10000, and only the second round brings
    // it to 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(sum);
}

bool tun_complete_checksum(uint8_t *packet, size_t len, const virtio_net_hdr &hdr) {
    size_t start = hdr.csum_start;
    size_t field = start + hdr.csum_offset;
    if (start >= len || field + 2 > len) {
        return false;
    }
    // The field is summed along with the rest and must not be cleared beforehand, because it
    // carries the pseudo-header's share.
    auto checksum = uint16_t(~tun_checksum_fold(tun_checksum_add(0, packet + start, len - start)));
    if (checksum == 0 && hdr.csum_offset == UDP_CHECKSUM_AT) {
        // A UDP checksum of zero means "none"; its one's complement twin stands for it.
        checksum = 0xffff;
    }
    std::memcpy(packet + field, &checksum, 2);
    return true;
}

size_t tun_tcp_header_offset(const uint8_t *packet, size_t len) {
    if (len >= 20 && is_ipv4(packet)) {
        // The header length field counts 4-byte words, so 5 means 20 bytes.
        size_t ihl = size_t(packet[0] & 0x0f) * 4;
        // Neither a fragment nor a packet with more fragments.
        bool whole = (load16(packet + 6) & 0x3fff) == 0;
        return ihl >= 20 && packet[9] == IPPROTO_TCP && whole && ihl + 20 <= len ? ihl : 0;
    }
    if (len >= 60 && (packet[0] >> 4) == 6 && packet[6] == IPPROTO_TCP) {
        return 40;
    }
    return 0;
}

bool tun_udp_segments(const uint8_t *packet, size_t len, const virtio_net_hdr &vh, TunUdpSegments &out) {
    // Besides the header's own limits, one of the two checksum flags is required, since
    // tun_udp_segment writes fresh checksums and would otherwise hide damaged data.
    if (vh.gso_type != VIRTIO_NET_HDR_GSO_UDP_L4 || vh.gso_size == 0 || vh.hdr_len > len
            || (vh.flags & (VIRTIO_NET_HDR_F_NEEDS_CSUM | VIRTIO_NET_HDR_F_DATA_VALID)) == 0) {
        return false;
    }
    size_t ip_len;
    if (len >= 20 && is_ipv4(packet)) {
        ip_len = size_t(packet[0] & 0x0f) * 4;
        // The mask 0x3fff covers the more-fragments bit and the fragment offset but leaves out
        // don't-fragment. A correct IPv4 header, summed with its checksum in place, folds to
        // 0xffff.
        if (ip_len < 20 || ip_len > len || packet[9] != IPPROTO_UDP || (load16(packet + 6) & 0x3fff) != 0
                || load16(packet + 2) != len || tun_checksum_fold(tun_checksum_add(0, packet, ip_len)) != 0xffff) {
            return false;
        }
    } else if (len >= 40 && (packet[0] >> 4) == 6) {
        ip_len = 40;
        if (packet[6] != IPPROTO_UDP || 40 + size_t(load16(packet + 4)) != len) {
            return false;
        }
    } else {
        return false;
    }
    size_t header_len = ip_len + 8;
    if ((vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0 && (vh.csum_start != ip_len || vh.csum_offset != UDP_CHECKSUM_AT)) {
        return false;
    }
    // Also ensures that the whole UDP header is present, and keeps the subtraction below from
    // wrapping.
    if (header_len >= len) {
        return false;
    }
    size_t payload = len - header_len;
    out.ip_len = ip_len;
    out.header_len = header_len;
    out.gso_size = vh.gso_size;
    // Rounds up so that a short tail gets its own datagram: 3000 payload bytes at gso_size 1200
    // give (3000 + 1199) / 1200 = 3.
    out.count = (payload + out.gso_size - 1) / out.gso_size;
    return true;
}

size_t tun_udp_segment(const uint8_t *packet, size_t len, const TunUdpSegments &s, size_t index, uint8_t *out) {
    // The index must be below s.count, or len - offset wraps. With 28 header bytes, gso_size 1200
    // and len 3028, index 2 starts at 2428 and takes the remaining 600 bytes, for a total of 628.
    size_t offset = s.header_len + index * s.gso_size;
    size_t payload = std::min(s.gso_size, len - offset);
    size_t udp_len = 8 + payload;
    size_t total = s.ip_len + udp_len;
    std::memcpy(out, packet, s.header_len);
    std::memcpy(out + s.header_len, packet + offset, payload);
    if (is_ipv4(out)) {
        // The id has to be set before set_ip_length, whose header checksum covers it. It wraps at
        // 16 bits.
        store16(out + 4, uint16_t(load16(packet + 4) + index));
    }
    set_ip_length(out, s.ip_len, total);
    uint8_t *udp = out + s.ip_len;
    store16(udp + 4, uint16_t(udp_len));
    std::memset(udp + UDP_CHECKSUM_AT, 0, 2);
    uint64_t sum = tun_checksum_add(pseudo_header_sum(out, IPPROTO_UDP, udp_len), udp, udp_len);
    auto checksum = uint16_t(~tun_checksum_fold(sum));
    if (checksum == 0) {
        checksum = 0xffff;
    }
    std::memcpy(udp + UDP_CHECKSUM_AT, &checksum, 2);
    return total;
}

namespace {

/** The IP header's length of an IPv4 (not a fragment) or IPv6 (UDP first) UDP packet in `h`; 0 for another. */
size_t udp_header_offset(const uint8_t *h, size_t got, size_t total) {
    size_t ip_len;
    if (got >= 28 && is_ipv4(h)) {
        ip_len = size_t(h[0] & 0x0f) * 4;
        bool whole = (load16(h + 6) & 0x3fff) == 0;
        if (ip_len < 20 || h[9] != IPPROTO_UDP || !whole || load16(h + 2) != total) {
            return 0;
        }
    } else if (got >= 48 && (h[0] >> 4) == 6) {
        ip_len = 40;
        if (h[6] != IPPROTO_UDP || 40 + size_t(load16(h + 4)) != total) {
            return 0;
        }
    } else {
        return 0;
    }
    // The size test comes first so that the UDP length is read only when it lies within the copied
    // bytes. That length must also account for everything after the IP header.
    return ip_len + 8 <= got && load16(h + ip_len + 4) == total - ip_len ? ip_len : 0;
}

} // namespace

bool TunDatagramBatch::add(pbuf *p) {
    // Room for the longest IPv4 header, 60 bytes with options, and the UDP header.
    uint8_t h[68];
    size_t got = pbuf_copy_partial(p, h, sizeof(h), 0);
    size_t ip_len = udp_header_offset(h, got, p->tot_len);
    if (ip_len == 0 || p->tot_len <= ip_len + 8) {
        return false;
    }
    size_t header_len = ip_len + 8;
    size_t payload = p->tot_len - header_len;
    size_t pieces = pbuf_clen(p);
    // One chunk is reserved for the headers. Like the other refusals, this one comes before any
    // member changes, so a refused packet leaves the batch intact and the caller still responsible
    // for it.
    if (1 + pieces > MAX_CHUNKS) {
        return false;
    }
    if (!m_datagrams.empty()) {
        const uint8_t *first = m_head + TUN_VNET_HDR_LEN;
        // IPv4: the type of service, flags, TTL, protocol and addresses; IPv6: the traffic class,
        // flow label, next header, hop limit and addresses. Both: the options and the ports.
        bool same_headers = ip_len == m_ip_len
                && (is_ipv4(h) ? is_ipv4(first) && h[1] == first[1] && std::memcmp(h + 6, first + 6, 4) == 0
                                        && std::memcmp(h + 12, first + 12, ip_len - 12) == 0
                               : !is_ipv4(first) && std::memcmp(h, first, 4) == 0
                                        && std::memcmp(h + 6, first + 6, 34) == 0)
                && std::memcmp(h + ip_len, first + ip_len, 4) == 0;
        size_t gso_size = m_datagrams.front().payload_len;
        // The first datagram fixes the size, and a shorter one ends the batch: after payloads of
        // 1200, 1200 and 600 nothing more joins, because the last no longer equals gso_size.
        bool continues = same_headers && m_datagrams.back().payload_len == gso_size && payload <= gso_size
                && header_len + m_payload + payload <= MAX_IP_LENGTH && m_datagrams.size() < MAX_SEGMENTS
                && 1 + m_pieces + pieces <= MAX_CHUNKS;
        if (!continues) {
            return false;
        }
    } else {
        std::memcpy(m_head + TUN_VNET_HDR_LEN, h, header_len);
        m_ip_len = ip_len;
        m_payload = 0;
        m_pieces = 0;
    }
    // The batch takes a reference of its own, which clear gives back; the caller's reference is
    // untouched.
    pbuf_ref(p);
    m_datagrams.push_back({p, uint16_t(payload)});
    m_payload += payload;
    m_pieces += pieces;
    return true;
}

std::span<const iovec> TunDatagramBatch::chunks() {
    if (m_datagrams.empty()) {
        return {};
    }
    size_t count = 0;
    if (m_datagrams.size() == 1) {
        // As lwIP made it, complete checksum and all, behind an empty header.
        std::memset(m_head, 0, TUN_VNET_HDR_LEN);
        m_chunks[count++] = {m_head, TUN_VNET_HDR_LEN};
        for (pbuf *q = m_datagrams.front().p; q != nullptr; q = q->next) {
            m_chunks[count++] = {q->payload, q->len};
        }
        return {m_chunks, count};
    }
    uint8_t *ip = m_head + TUN_VNET_HDR_LEN;
    size_t header_len = m_ip_len + 8;
    size_t total = header_len + m_payload;
    virtio_net_hdr vh{};
    vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    vh.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
    vh.gso_size = m_datagrams.front().payload_len;
    vh.hdr_len = uint16_t(header_len);
    // Offsets count from the IP header, not from the virtio-net header in front of it.
    vh.csum_start = uint16_t(m_ip_len);
    vh.csum_offset = UDP_CHECKSUM_AT;
    std::memcpy(m_head, &vh, sizeof(vh));
    set_ip_length(ip, m_ip_len, total);
    uint8_t *udp = ip + m_ip_len;
    store16(udp + 4, uint16_t(total - m_ip_len));
    // Stored without inversion: NEEDS_CSUM leaves the sum over the UDP header and payload, and the
    // final inversion, to the receiver of the packet.
    uint16_t sum = tun_checksum_fold(pseudo_header_sum(ip, IPPROTO_UDP, total - m_ip_len));
    std::memcpy(udp + UDP_CHECKSUM_AT, &sum, 2);

    m_chunks[count++] = {m_head, TUN_VNET_HDR_LEN + header_len};
    // `add` keeps the buffers of all datagrams within the array.
    for (const Datagram &d : m_datagrams) {
        count = add_payload_chunks(d.p, header_len, m_chunks, count);
    }
    return {m_chunks, count};
}

// The header lengths may stay stale, since add rewrites them when it starts an empty batch.
void TunDatagramBatch::clear() {
    for (const Datagram &d : m_datagrams) {
        pbuf_free(d.p);
    }
    m_datagrams.clear();
    m_payload = 0;
    m_pieces = 0;
}

void TunSegmentBatch::set_partial_checksum(uint8_t *ip, size_t ip_len, size_t total) {
    uint16_t sum = tun_checksum_fold(pseudo_header_sum(ip, IPPROTO_TCP, total - ip_len));
    std::memcpy(ip + ip_len + TCP_CHECKSUM_AT, &sum, 2);
}

bool TunSegmentBatch::add(pbuf *p) {
    // Room for the longest IP and TCP headers, 60 bytes each.
    uint8_t h[120];
    size_t got = pbuf_copy_partial(p, h, sizeof(h), 0);
    size_t ip_len = tun_tcp_header_offset(h, got);
    if (ip_len == 0) {
        return false;
    }
    const uint8_t *tcp = h + ip_len;
    size_t header_len = ip_len + size_t(tcp[12] >> 4) * 4;
    size_t ip_total = is_ipv4(h) ? load16(h + 2) : 40 + size_t(load16(h + 4));
    uint8_t flags = tcp[13];
    // Refuses bare acknowledgements, which have no payload, and segments with SYN, FIN, RST or
    // another special flag, which cannot be merged into a run of data.
    if (header_len < ip_len + 20 || header_len > got || ip_total != p->tot_len || p->tot_len <= header_len
            || (flags & ~(TCP_FLAG_ACK | TCP_FLAG_PSH)) != 0 || (flags & TCP_FLAG_ACK) == 0) {
        return false;
    }
    size_t payload = p->tot_len - header_len;
    uint32_t seq = load32(tcp + 4);
    size_t pieces = pbuf_clen(p);
    if (1 + pieces > MAX_CHUNKS) {
        return false;
    }
    if (!m_segments.empty()) {
        const uint8_t *first = m_head + TUN_VNET_HDR_LEN;
        const uint8_t *first_tcp = first + m_ip_len;
        bool same_addresses = is_ipv4(h) ? is_ipv4(first) && std::memcmp(h + 12, first + 12, 8) == 0
                                         : !is_ipv4(first) && std::memcmp(h + 8, first + 8, 32) == 0;
        size_t gso_size = m_segments.front().payload_len;
        // Same ports, acknowledgement number and options; the sequence continues the batch.
        bool continues = same_addresses && ip_len == m_ip_len && header_len == m_header_len
                && std::memcmp(tcp, first_tcp, 4) == 0 && std::memcmp(tcp + 8, first_tcp + 8, 4) == 0
                && std::memcmp(tcp + 20, first_tcp + 20, header_len - ip_len - 20) == 0 && seq == m_next_seq
                && m_segments.back().payload_len == gso_size && payload <= gso_size
                && m_header_len + m_payload + payload <= MAX_IP_LENGTH && m_segments.size() < MAX_SEGMENTS
                && 1 + m_pieces + pieces <= MAX_CHUNKS;
        if (!continues) {
            return false;
        }
    } else {
        std::memcpy(m_head + TUN_VNET_HDR_LEN, h, header_len);
        m_ip_len = ip_len;
        m_header_len = header_len;
        m_payload = 0;
        m_pieces = 0;
        m_push = false;
    }
    pbuf_ref(p);
    m_segments.push_back({p, uint16_t(header_len), uint16_t(payload)});
    m_payload += payload;
    m_pieces += pieces;
    // Unsigned arithmetic carries a run across the sequence wrap: 0xffffff00 plus 0x200 bytes
    // continues at 0x100.
    m_next_seq = seq + uint32_t(payload);
    m_push = m_push || (flags & TCP_FLAG_PSH) != 0;
    return true;
}

std::span<const iovec> TunSegmentBatch::chunks() {
    if (m_segments.empty()) {
        return {};
    }
    uint8_t *ip = m_head + TUN_VNET_HDR_LEN;
    size_t total = m_header_len + m_payload;
    virtio_net_hdr vh{};
    vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    vh.csum_start = uint16_t(m_ip_len);
    vh.csum_offset = TCP_CHECKSUM_AT;
    // A lone segment keeps gso_type and gso_size at zero, yet still asks for its checksum to be
    // completed.
    if (m_segments.size() > 1) {
        vh.gso_type = is_ipv4(ip) ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
        vh.gso_size = m_segments.front().payload_len;
        vh.hdr_len = uint16_t(m_header_len);
    }
    std::memcpy(m_head, &vh, sizeof(vh));
    set_ip_length(ip, m_ip_len, total);
    // The header copied from the first segment lacks a PSH that only a later one carried.
    if (m_push) {
        ip[m_ip_len + 13] |= TCP_FLAG_PSH;
    }
    set_partial_checksum(ip, m_ip_len, total);

    size_t count = 0;
    m_chunks[count++] = {m_head, TUN_VNET_HDR_LEN + m_header_len};
    // `add` keeps the buffers of all segments within the array.
    for (const Segment &s : m_segments) {
        count = add_payload_chunks(s.p, s.header_len, m_chunks, count);
    }
    return {m_chunks, count};
}

void TunSegmentBatch::clear() {
    for (const Segment &s : m_segments) {
        pbuf_free(s.p);
    }
    m_segments.clear();
    m_payload = 0;
    m_pieces = 0;
}

size_t TunSegmentBatch::single_chunks(
        pbuf *p, bool tcp_partial_checksum, virtio_net_hdr &vh, std::vector<uint8_t> &flat, iovec *out) {
    vh = {};
    size_t count = 0;
    // The chunk refers to the caller's vh, so the fields set further down are included. Both vh
    // and flat must outlive the write.
    out[count++] = {&vh, sizeof(vh)};
    auto flatten = [&] {
        flat.resize(p->tot_len);
        pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
    };
    // Too many buffers for one write: a flat copy goes instead.
    bool use_flat = 1 + size_t(pbuf_clen(p)) > MAX_CHUNKS;
    if (use_flat) {
        flatten();
    }
    size_t ip_len = 0;
    if (tcp_partial_checksum) {
        ip_len = use_flat ? tun_tcp_header_offset(flat.data(), flat.size())
                          : tun_tcp_header_offset(static_cast<uint8_t *>(p->payload), p->len);
        // A result of 0 is final for a single buffer. For a chain it may only mean that the first
        // buffer is too short for both headers, so the lookup is repeated on the joined bytes.
        if (ip_len == 0 && !use_flat && p->next != nullptr) {
            // The headers are split over buffers: rewrite a flat copy.
            use_flat = true;
            flatten();
            ip_len = tun_tcp_header_offset(flat.data(), flat.size());
        }
    }
    if (ip_len != 0) {
        uint8_t *ip = use_flat ? flat.data() : static_cast<uint8_t *>(p->payload);
        set_partial_checksum(ip, ip_len, p->tot_len);
        vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        vh.csum_start = uint16_t(ip_len);
        vh.csum_offset = TCP_CHECKSUM_AT;
    }
    // The address of flat is taken only here, after the last resize that could move its storage.
    if (use_flat) {
        out[count++] = {flat.data(), flat.size()};
    } else {
        for (pbuf *q = p; q != nullptr; q = q->next) {
            out[count++] = {q->payload, q->len};
        }
    }
    return count;
}

} // namespace qv
