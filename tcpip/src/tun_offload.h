#pragma once

// The virtio-net header of a TUN descriptor opened with IFF_VNET_HDR: completing the partial
// checksums the kernel hands over, splitting its UDP super-packets into their datagrams, and
// joining the runs of TCP segments (or UDP datagrams) lwIP sends into one super-segment (or
// super-packet) that the kernel takes in one write and splits (or delivers whole) itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/uio.h>

#include "lwip/pbuf.h"

namespace qv {

/**
 * The kernel's `struct virtio_net_hdr` (linux/virtio_net.h, which C++ cannot include: a field
 * is named `class`), in the host's byte order as a TUN device without TUNSETVNETLE/BE uses it.
 */
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;     ///< the bytes of headers before the payload
    uint16_t gso_size;    ///< payload bytes of each segment
    uint16_t csum_start;  ///< where the checksummed bytes start
    uint16_t csum_offset; ///< where the checksum lies, from `csum_start`
};
static_assert(sizeof(virtio_net_hdr) == 10);

inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;

inline constexpr size_t TUN_VNET_HDR_LEN = sizeof(virtio_net_hdr);

/**
 * The Internet checksum's one's complement sum of `len` bytes added to `sum`, in the host's
 * byte order: `tun_checksum_fold` of it, stored as it is, is the sum in network order.
 */
uint64_t tun_checksum_add(uint64_t sum, const uint8_t *data, size_t len);
/** The 16-bit folded sum (not inverted). */
uint16_t tun_checksum_fold(uint64_t sum);

/**
 * Completes the checksum the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM): the field at
 * `csum_start + csum_offset` holds the pseudo-header sum, the rest is summed from `csum_start`.
 * @return false when the offsets lie outside the packet (the packet is left as it was).
 */
bool tun_complete_checksum(uint8_t *packet, size_t len, const virtio_net_hdr &hdr);

/**
 * Where the TCP header of an IPv4 (no fragment) or IPv6 (TCP as the first next header) packet
 * starts; 0 when the packet is something else or too short for both headers.
 */
size_t tun_tcp_header_offset(const uint8_t *packet, size_t len);

/** Where the datagrams of a UDP super-packet lie. */
struct TunUdpSegments {
    size_t ip_len = 0;     ///< the IP header's length; the UDP header follows
    size_t header_len = 0; ///< IP and UDP headers
    size_t gso_size = 0;   ///< payload bytes of each datagram but the last
    size_t count = 0;
};

/**
 * The layout of a UDP super-packet (gso_type UDP_L4) of `len` bytes: an IPv4 packet that is not
 * a fragment, its header checksum right, or an IPv6 packet with UDP as the first next header, its IP length `len`, behind a
 * header whose checksum fields (if NEEDS_CSUM) point at the UDP checksum. False for anything
 * else, a zero gso_size, a hdr_len beyond the packet, no payload, or a header that vouches
 * neither for the checksum (NEEDS_CSUM) nor for the data (DATA_VALID).
 */
bool tun_udp_segments(const uint8_t *packet, size_t len, const virtio_net_hdr &vh, TunUdpSegments &out);

/**
 * Datagram `index` of the super-packet `packet` laid out by `s`, written to `out` (room for
 * `s.header_len` and its payload: gso_size bytes, the last one what is left): the IP header
 * with its length (and for IPv4 the id plus `index` and the header checksum), the UDP header
 * with its length and a complete checksum, then its share of the payload. Its length.
 */
size_t tun_udp_segment(const uint8_t *packet, size_t len, const TunUdpSegments &s, size_t index, uint8_t *out);

/**
 * UDP datagrams of one flow (same addresses, ports and IP header fields but the lengths, id and
 * checksum), equal sizes but the last, which may be shorter, held (one pbuf reference each)
 * until they are written as one super-packet: the first datagram's headers with the lengths of
 * the whole, a partial checksum, gso_type UDP_L4 and gso_size the datagrams' payload size. A
 * batch of one datagram is written as it is.
 */
class TunDatagramBatch {
public:
    static constexpr size_t MAX_IP_LENGTH = 65535;
    /** Within every kernel's limit of segments per UDP super-packet. */
    static constexpr size_t MAX_SEGMENTS = 64;
    static constexpr size_t MAX_CHUNKS = 128;

    TunDatagramBatch() = default;
    TunDatagramBatch(const TunDatagramBatch &) = delete;
    TunDatagramBatch &operator=(const TunDatagramBatch &) = delete;
    ~TunDatagramBatch() {
        clear();
    }

    /** True when `p` (a whole IP packet) joined the batch, which then holds a reference to it. */
    bool add(pbuf *p);
    bool empty() const {
        return m_datagrams.empty();
    }
    size_t datagrams() const {
        return m_datagrams.size();
    }
    /** The virtio-net header followed by the IP packet of the batch, as chunks valid until `clear`. */
    std::span<const iovec> chunks();
    /** Drops the references. */
    void clear();

private:
    struct Datagram {
        pbuf *p;
        uint16_t payload_len;
    };

    std::vector<Datagram> m_datagrams;
    iovec m_chunks[MAX_CHUNKS]{};
    size_t m_pieces = 0;
    uint8_t m_head[TUN_VNET_HDR_LEN + 68]{};
    size_t m_ip_len = 0;
    size_t m_payload = 0;
};

/**
 * TCP segments of one flow with consecutive sequence numbers, equal sizes (the last may be
 * shorter) and no flag but ACK and PSH, held (one pbuf reference each) until they are written
 * as one super-segment: the first segment's headers with the lengths of the whole, a partial
 * checksum, and gso_size the segments' payload size. A batch of one segment is written as a
 * plain packet. Every TCP packet written gets a partial checksum: lwIP computes none.
 */
class TunSegmentBatch {
public:
    /** Up to 64 KiB of IP packet. */
    static constexpr size_t MAX_IP_LENGTH = 65535;
    static constexpr size_t MAX_SEGMENTS = 64;
    /** The chunks of one write: a batch stops growing before it needs more. */
    static constexpr size_t MAX_CHUNKS = 128;

    TunSegmentBatch() = default;
    TunSegmentBatch(const TunSegmentBatch &) = delete;
    TunSegmentBatch &operator=(const TunSegmentBatch &) = delete;
    ~TunSegmentBatch() {
        clear();
    }

    /** True when `p` (a whole IP packet) joined the batch, which then holds a reference to it. */
    bool add(pbuf *p);
    bool empty() const {
        return m_segments.empty();
    }
    size_t segments() const {
        return m_segments.size();
    }
    /**
     * The virtio-net header followed by the IP packet of the batch, as chunks valid until
     * `clear`: the first chunk holds the header and the IP and TCP headers. Empty when empty.
     */
    std::span<const iovec> chunks();
    /** Drops the references. */
    void clear();

    /**
     * A packet that is not batched, as chunks in `out` (room for MAX_CHUNKS): `vh` (filled
     * here), then the packet; the count. With `tcp_partial_checksum` a TCP packet gets a partial
     * checksum, written in place or, when its headers are split over buffers, into the flat
     * copy `flat` (which also takes a chain of more buffers than `out` has room for).
     */
    static size_t single_chunks(
            pbuf *p, bool tcp_partial_checksum, virtio_net_hdr &vh, std::vector<uint8_t> &flat, iovec *out);

    /**
     * Stores the pseudo-header sum in the TCP checksum field of a packet whose IP and TCP
     * headers lie at `ip` (the TCP header `ip_len` bytes in), for an IP packet of `total` bytes.
     */
    static void set_partial_checksum(uint8_t *ip, size_t ip_len, size_t total);

private:
    struct Segment {
        pbuf *p;
        uint16_t header_len; ///< IP and TCP headers at the start of `p`
        uint16_t payload_len;
    };

    std::vector<Segment> m_segments;
    iovec m_chunks[MAX_CHUNKS]{};
    size_t m_pieces = 0; ///< buffers of all segments: an upper bound of their payload chunks
    uint8_t m_head[TUN_VNET_HDR_LEN + 120]{};
    size_t m_ip_len = 0;      ///< IP header length of the first segment
    size_t m_header_len = 0;  ///< IP and TCP header length of the first segment
    size_t m_payload = 0;     ///< payload bytes of all segments
    uint32_t m_next_seq = 0;
    bool m_push = false;
};

} // namespace qv
