// The stack on a TUN descriptor whose packets carry virtio-net headers. A datagram socket pair
// stands in for the device (one packet per read and per write): the test writes what the
// kernel would hand over, header first, and reads back what the stack writes.

#include "tcpip/tcpip.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <span>
#include <utility>

#include <event2/event.h>

#include <gtest/gtest.h>

#include "common/event_loop.h"
#include "lwip/pbuf.h"
#include "packets.h"
#include "tun_offload.h"

using namespace qv;
using namespace qv::test;

namespace {


// Checks segmentation and checksum offload at two levels. The first tests drive the batch and
// split helpers directly with hand-built packets, gather the iovecs they return into flat bytes
// and compare those with what went in. The fixture tests run a whole stack on an event loop:
// open_stack() comes first, to_stack() queues a packet, turn() lets the stack work, and drain()
// collects its output. Stack events land in on_event(), which records them in fixture fields that
// the tests then compare. Pending output has to be drained before the next handshake, because
// establish() expects exactly one packet in reply to its SYN.
struct Written {
    virtio_net_hdr vh;
    Bytes packet;
};

/** The sum of the pseudo header of a TCP or UDP packet, not inverted: what a partial checksum field holds. */
uint16_t pseudo_sum(const Bytes &packet) {
    // The IP version sits in the top four bits of the first byte. The fixed lengths of 40 and 20
    // hold only for packets without IPv6 extension headers or IPv4 options.
    bool v6 = (packet[0] >> 4) == 6;
    size_t ip_len = v6 ? 40 : 20;
    // Both addresses are summed in one go: 32 bytes from offset 8 for IPv6, 8 bytes from offset 12
    // for IPv4. The next header or protocol byte and the length of the transport part follow.
    uint32_t sum = v6 ? sum16(&packet[8], 32) : sum16(&packet[12], 8);
    sum += v6 ? packet[6] : packet[9];
    sum += uint32_t(packet.size() - ip_len);
    // fold() already gives the inverted checksum, so inverting it again restores the plain sum
    // that a partial checksum needs.
    return uint16_t(~fold(sum));
}

/** A TCP or UDP packet with its checksum field holding the pseudo-header sum, and the header that says so. */
std::pair<Bytes, virtio_net_hdr> partial(Bytes packet, uint16_t checksum_at) {
    size_t ip_len = (packet[0] >> 4) == 6 ? 40 : 20;
    // checksum_at counts from the start of the transport header: 16 for TCP, 6 for UDP. For UDP
    // over IPv4 the sum therefore lands at byte 20 + 6 = 26 of the packet.
    put16(packet, ip_len + checksum_at, pseudo_sum(packet));
    virtio_net_hdr vh{};
    vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    // The checksum covers everything from csum_start to the end of the packet, and its result
    // belongs csum_offset bytes after that start, so both numbers have to agree with the place
    // written above.
    vh.csum_start = uint16_t(ip_len);
    vh.csum_offset = checksum_at;
    return {packet, vh};
}

// Sums the pseudo header and the whole TCP part with the checksum field left in place. A finished
// checksum makes the folded result 0, whereas a field holding just the pseudo-header sum does not
// in general. The packet must be TCP, since protocol 6 is fixed here.
bool tcp_checksum_complete(const Bytes &packet) {
    bool v6 = (packet[0] >> 4) == 6;
    size_t ip_len = v6 ? 40 : 20;
    uint32_t sum = v6 ? sum16(&packet[8], 32) : sum16(&packet[12], 8);
    sum += 6;
    sum += uint32_t(packet.size() - ip_len);
    return fold(sum16(&packet[ip_len], packet.size() - ip_len, sum)) == 0;
}

// Gives repeatable test data of n letters, starting "ahov". Steps of 7 modulo 26 repeat every 26
// bytes, and i / 1000 shifts the sequence by one letter in each further thousand, so that pieces
// put together in the wrong order are likely to show.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = char('a' + (i * 7 + i / 1000) % 26);
    }
    return s;
}

/** A pbuf holding a copy of `packet`. */
pbuf *pbuf_of(const Bytes &packet) {
    // The caller owns the one reference returned and has to free it. Lengths are 16 bits wide in
    // lwIP, so the packet must not exceed 65535 bytes.
    pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
    pbuf_take(p, packet.data(), uint16_t(packet.size()));
    return p;
}

// Starts each case from the same run of two 1000-byte segments and offers one more. Every case
// changes one property of the candidate, so the property that decides whether it joins is known.
TEST(TunSegmentBatch, JoinsOnlySegmentsThatContinueTheRun) {
    const Endpoint client{"10.0.0.2", 40000};
    const Endpoint server{"198.51.100.20", 8443};
    // The filler letter depends on the sequence number, and the port argument replaces the
    // sender's port, which turns the segment into one of another flow.
    auto segment = [&](uint32_t seq, size_t len, uint8_t flags = SEG_ACK, uint16_t port = 8443) {
        return tcp_packet(Endpoint{server.addr, port}, client, flags, seq, 77, std::string(len, char('a' + seq % 26)), 500);
    };
    struct Case {
        const char *what;
        Bytes next;
        bool joins;
    };
    const Case cases[] = {
            {"the next full segment", segment(2460, 1000), true},
            {"a gap in the sequence", segment(2461, 1000), false},
            {"another flow", segment(2460, 1000, SEG_ACK, 8444), false},
            {"a FIN", segment(2460, 1000, SEG_ACK | SEG_FIN), false},
            {"a longer segment", segment(2460, 1001), false},
            {"no payload", segment(2460, 0), false},
            {"PSH", segment(2460, 10, SEG_ACK | SEG_PSH), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TunSegmentBatch batch;
        // Two segments of 1000 bytes at 460 and 1460 make the run end at 2460, the sequence number
        // most cases use. The gap case starts one byte later, at 2461.
        for (uint32_t seq : {460u, 1460u}) {
            pbuf *p = pbuf_of(segment(seq, 1000));
            ASSERT_TRUE(batch.add(p));
            pbuf_free(p); // the batch keeps its own reference
        }
        pbuf *p = pbuf_of(c.next);
        EXPECT_EQ(batch.add(p), c.joins);
        pbuf_free(p);
        // A refused segment must leave the batch as it was, with the two segments it had, so that
        // the batch can still be written.
        EXPECT_EQ(batch.segments(), c.joins ? 3u : 2u);

        // The super-segment: the first headers with the lengths of the whole.
        Bytes whole;
        std::span<const iovec> chunks = batch.chunks();
        for (const iovec &v : chunks) {
            whole.insert(whole.end(), static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
        }
        virtio_net_hdr vh;
        // The chunks start with the virtio-net header and the IP packet follows directly. Copying
        // the header out avoids reading a struct through a byte pointer that may not be aligned
        // for it.
        std::memcpy(&vh, whole.data(), sizeof(vh));
        Bytes ip(whole.begin() + sizeof(vh), whole.end());
        EXPECT_EQ(vh.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
        EXPECT_EQ(vh.gso_size, 1000);
        // The total length has to be that of the joined packet, 20 + 20 + 3000 bytes for a third
        // full segment, and the IPv4 header checksum has to match the changed length.
        EXPECT_EQ(get16(ip, 2), ip.size());
        EXPECT_EQ(fold(sum16(ip.data(), 20)), 0);
        Parsed parsed = parse(ip);
        EXPECT_EQ(parsed.seq, 460u);
        // Two full segments give 2000 bytes; a joining one adds its own payload, so the PSH case
        // ends at 2010.
        EXPECT_EQ(parsed.payload.size(), c.joins ? 2000 + parse(c.next).payload.size() : 2000u);
        // The headers come from the first segment, which has no PSH, so the flag must be carried
        // over from the segment that joined last.
        EXPECT_EQ((parsed.flags & SEG_PSH) != 0, std::string(c.what) == "PSH");
        // The TCP checksum field, 16 bytes into a header that starts at 20, holds the
        // pseudo-header sum computed with the joined length and not with that of one segment.
        EXPECT_EQ(get16(ip, 20 + 16), pseudo_sum(ip));
    }

    // At most one 64 KiB IP packet.
    TunSegmentBatch batch;
    size_t joined = 0;
    // 146000 bytes are on offer, more than one IP packet can hold, so the loop ends by a refusal
    // and not by running out of segments.
    for (uint32_t seq = 0; seq < 100 * 1460; seq += 1460) {
        pbuf *p = pbuf_of(segment(seq, 1460));
        bool taken = batch.add(p);
        pbuf_free(p);
        if (!taken) {
            break;
        }
        ++joined;
    }
    // The 40 bytes of headers count against the limit: 65495 / 1460 gives 44 segments, or 64280
    // bytes in all. A 45th would make 65740.
    EXPECT_EQ(joined, (65535 - 40) / 1460);
}

/** `packet` as a chain: its first `head` bytes in one buffer, the rest in `pieces` buffers. */
pbuf *chain_of(const Bytes &packet, size_t head, size_t pieces) {
    pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(head), PBUF_RAM);
    pbuf_take(p, packet.data(), uint16_t(head));
    size_t rest = packet.size() - head;
    for (size_t i = 0, at = head; i < pieces; ++i) {
        // The first rest % pieces buffers take one byte more. With 1000 bytes in 49 pieces, 20
        // buffers hold 21 bytes and 29 hold 20, which adds up to 1000.
        size_t len = rest / pieces + (i < rest % pieces ? 1 : 0);
        pbuf *q = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_RAM);
        pbuf_take(q, packet.data() + at, uint16_t(len));
        // pbuf_cat() hands the reference to q over to the chain, so q is not freed here and
        // freeing p releases every buffer.
        pbuf_cat(p, q);
        at += len;
    }
    return p;
}

// Covers packets made of many small buffers, where the number of chunks runs out long before the
// 64 KiB limit. It checks both the refusal by a batch and the flat copy used for a packet that no
// batch can take.
TEST(TunSegmentBatch, ChunksOfOneWriteStayWithinTheirArray) {
    const Endpoint client{"10.0.0.2", 40000};
    const Endpoint server{"198.51.100.20", 8443};
    auto segment = [&](uint32_t seq) {
        return tcp_packet(server, client, SEG_ACK, seq, 77, std::string(1000, char('a' + seq % 26)), 500);
    };
    // Segments of 50 buffers each: the third would need more chunks than one write has.
    TunSegmentBatch batch;
    Bytes expected;
    for (uint32_t seq : {0u, 1000u, 2000u}) {
        Bytes packet = segment(seq);
        // The 40 header bytes get a buffer of their own and the 1000 payload bytes are spread over
        // 49 more.
        pbuf *p = chain_of(packet, 40, 49);
        EXPECT_EQ(batch.add(p), seq != 2000) << seq;
        pbuf_free(p);
        // Only the payload of accepted segments is expected, as the joined packet carries one set
        // of headers for all of them.
        if (seq != 2000) {
            expected.insert(expected.end(), packet.begin() + 40, packet.end());
        }
    }
    std::span<const iovec> chunks = batch.chunks();
    EXPECT_LE(chunks.size(), TunSegmentBatch::MAX_CHUNKS);
    Bytes whole;
    for (const iovec &v : chunks) {
        whole.insert(whole.end(), static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
    }
    EXPECT_TRUE(Bytes(whole.begin() + sizeof(virtio_net_hdr) + 40, whole.end()) == expected);

    // A packet of more buffers than that is never batched, and is written from a flat copy.
    Bytes packet = segment(0);
    pbuf *p = chain_of(packet, 40, 2 * TunSegmentBatch::MAX_CHUNKS);
    TunSegmentBatch other;
    // This batch is empty, so there is no run the packet could fail to continue; the number of its
    // buffers alone causes the refusal.
    EXPECT_FALSE(other.add(p));
    virtio_net_hdr vh;
    std::vector<uint8_t> flat;
    iovec out[TunSegmentBatch::MAX_CHUNKS];
    // Two chunks remain: the virtio-net header and one contiguous copy of the packet. They point
    // into vh and flat, so both have to outlive the use of out.
    ASSERT_EQ(TunSegmentBatch::single_chunks(p, true, vh, flat, out), 2u);
    EXPECT_EQ(out[0].iov_base, &vh);
    EXPECT_EQ(vh.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    Bytes written(static_cast<uint8_t *>(out[1].iov_base), static_cast<uint8_t *>(out[1].iov_base) + out[1].iov_len);
    ASSERT_EQ(written.size(), packet.size());
    EXPECT_EQ(get16(written, 20 + 16), pseudo_sum(written));
    // The comparison starts behind the 40 header bytes because the checksum field now holds a
    // partial sum and no longer equals that of the input.
    EXPECT_TRUE(Bytes(written.begin() + 40, written.end()) == Bytes(packet.begin() + 40, packet.end()));
    pbuf_free(p);
}

/** A UDP super-packet as the kernel hands it over: `payload` behind one header, a partial checksum. */
std::pair<Bytes, virtio_net_hdr> udp_super_packet(const Endpoint &src, const Endpoint &dst, const std::string &payload,
        uint16_t gso_size) {
    // The 6 is the offset of the checksum within the UDP header. The partial sum is taken over the
    // length of the whole super-packet, not that of one datagram.
    auto [packet, vh] = partial(udp_packet(src, dst, payload), 6);
    vh.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
    // gso_size counts payload only. hdr_len covers the IP and UDP headers together, 20 + 8 = 28
    // for IPv4 and 40 + 8 = 48 for IPv6.
    vh.gso_size = gso_size;
    vh.hdr_len = uint16_t(vh.csum_start + 8);
    return {packet, vh};
}

/** `payload` in pieces of `size` bytes, the last one shorter. */
std::vector<std::string> pieces(const std::string &payload, size_t size) {
    std::vector<std::string> out;
    for (size_t at = 0; at < payload.size(); at += size) {
        // substr() stops at the end of the string, so 4333 bytes in pieces of 1000 give four full
        // ones and one of 333. An empty payload gives no pieces at all.
        out.push_back(payload.substr(at, size));
    }
    return out;
}

// Splits a super-packet and compares each result, headers included, with a datagram built on its
// own from the same slice of payload. Lengths and checksums therefore have to be redone for each
// segment, the shorter last one too.
TEST(TunUdpSegments, EachDatagramIsTheOneTheSenderWouldHaveSentAlone) {
    for (const auto &[client, server] : {std::pair{CLIENT, SERVER}, std::pair{CLIENT6, SERVER6}}) {
        SCOPED_TRACE(client.addr);
        std::string payload = pattern(4 * 1000 + 333);
        auto [packet, vh] = udp_super_packet(client, server, payload, 1000);
        TunUdpSegments s;
        ASSERT_TRUE(tun_udp_segments(packet.data(), packet.size(), vh, s));
        ASSERT_EQ(s.count, 5u);
        std::vector<std::string> expected = pieces(payload, 1000);
        for (size_t i = 0; i < s.count; ++i) {
            Bytes alone = udp_packet(client, server, expected[i]);
            // Exactly the room the datagram needs: a write beyond it shows under ASan.
            Bytes out(alone.size());
            EXPECT_EQ(tun_udp_segment(packet.data(), packet.size(), s, i, out.data()), alone.size());
            if (!client.v6()) {
                // The kernel numbers the segments' ids on from the first.
                put16(alone, 4, uint16_t(0x1234 + i));
                // The header checksum covers its own field, so the field has to be zero while the
                // new sum is taken.
                put16(alone, 10, 0);
                put16(alone, 10, fold(sum16(alone.data(), 20)));
            }
            EXPECT_TRUE(out == alone) << "datagram " << i;
        }
    }
}

/** The IP packet of a batch's chunks, and its virtio-net header. */
std::pair<Bytes, virtio_net_hdr> joined(std::span<const iovec> chunks) {
    // The chunk boundaries carry no meaning, so everything is put together before the header is
    // cut off the front.
    Bytes whole;
    for (const iovec &v : chunks) {
        whole.insert(whole.end(), static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
    }
    virtio_net_hdr vh;
    std::memcpy(&vh, whole.data(), sizeof(vh));
    return {Bytes(whole.begin() + sizeof(vh), whole.end()), vh};
}

/** The datagrams a UDP super-packet stands for, split as the kernel would (and as reads are). */
std::vector<Bytes> split(const Bytes &packet, const virtio_net_hdr &vh) {
    TunUdpSegments s;
    std::vector<Bytes> out;
    // A refused super-packet yields an empty list, which the callers notice as a wrong number of
    // datagrams.
    if (!tun_udp_segments(packet.data(), packet.size(), vh, s)) {
        return out;
    }
    for (size_t i = 0; i < s.count; ++i) {
        // The buffer has room for a full datagram; the length returned then trims it, which
        // matters for a shorter last one.
        Bytes d(s.header_len + s.gso_size);
        d.resize(tun_udp_segment(packet.data(), packet.size(), s, i, d.data()));
        out.push_back(d);
    }
    return out;
}

// Offers one changed datagram to a run of two, then splits the joined packet again and expects the
// accepted datagrams back byte for byte. Later parts cover headers split over buffers, a batch of
// one, and the limits in count and size.
TEST(TunDatagramBatch, JoinsOnlyDatagramsThatContinueTheRun) {
    const Endpoint server{"198.51.100.20", 443};
    auto datagram = [&](size_t len, const Endpoint &from, uint8_t ttl = 64) {
        Bytes u(8);
        put16(u, 0, from.port);
        put16(u, 2, CLIENT.port);
        // The UDP length includes the 8 bytes of the UDP header.
        put16(u, 4, uint16_t(8 + len));
        std::string payload = pattern(len);
        u.insert(u.end(), payload.begin(), payload.end());
        return ip_packet(from, CLIENT, 17, u, 6, {}, ttl);
    };
    struct Case {
        const char *what;
        Bytes next;
        bool joins;
    };
    const Case cases[] = {
            {"the next of one size", datagram(1000, server), true},
            {"a shorter last one", datagram(10, server), true},
            {"a longer one", datagram(1001, server), false},
            {"another port", datagram(1000, Endpoint{server.addr, 444}), false},
            {"another address", datagram(1000, Endpoint{"198.51.100.21", 443}), false},
            {"another TTL", datagram(1000, server, 63), false},
            {"a fragment", fragment(datagram(1000, server), 512)[0], false},
            {"a TCP segment", tcp_packet(server, CLIENT, SEG_ACK, 1, 1, pattern(1000)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TunDatagramBatch batch;
        std::vector<Bytes> in;
        auto offer = [&](const Bytes &d) {
            pbuf *p = pbuf_of(d);
            bool added = batch.add(p);
            pbuf_free(p); // the batch keeps its own reference
            // Only accepted datagrams are remembered, so the list matches what the split must give
            // back, whatever the case.
            if (added) {
                in.push_back(d);
            }
            return added;
        };
        ASSERT_TRUE(offer(datagram(1000, server)));
        ASSERT_TRUE(offer(datagram(1000, server)));
        EXPECT_EQ(offer(c.next), c.joins);
        if (c.joins) {
            // The receiver cuts the payload every gso_size bytes, so only the last datagram may be
            // shorter. After the 10-byte case even a full 1000-byte datagram must be refused,
            // while after an equal one it still joins.
            EXPECT_EQ(offer(datagram(1000, server)), c.next.size() == in[0].size()) << "nothing joins after a shorter one";
        }
        auto [packet, vh] = joined(batch.chunks());
        EXPECT_EQ(vh.gso_type, VIRTIO_NET_HDR_GSO_UDP_L4);
        EXPECT_EQ(vh.gso_size, 1000);
        EXPECT_EQ(vh.hdr_len, 28);
        EXPECT_EQ(vh.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
        EXPECT_EQ(vh.csum_start, 20);
        EXPECT_EQ(vh.csum_offset, 6);
        EXPECT_EQ(get16(packet, 2), packet.size());
        EXPECT_EQ(fold(sum16(packet.data(), 20)), 0) << "IPv4 header checksum";
        // The UDP header starts at byte 20, which puts its length at 24 and its checksum at 26.
        // Both describe the joined payload.
        EXPECT_EQ(get16(packet, 24), packet.size() - 20) << "UDP length";
        EXPECT_EQ(get16(packet, 26), pseudo_sum(packet));
        // Split again, they are the datagrams that went in (all of one id here).
        std::vector<Bytes> parts = split(packet, vh);
        ASSERT_EQ(parts.size(), in.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            // Splitting counts the IPv4 ids up from the first, while the inputs all carry 0x1234.
            // The id is set back and the header checksum redone, so that the remaining bytes can
            // be compared exactly.
            put16(parts[i], 4, 0x1234);
            put16(parts[i], 10, 0);
            put16(parts[i], 10, fold(sum16(parts[i].data(), 20)));
            EXPECT_TRUE(parts[i] == in[i]) << "datagram " << i;
        }
    }

    // Datagrams whose headers are split over buffers (lwIP chains a header buffer to data it
    // has no room before) come out whole.
    {
        TunDatagramBatch batch;
        std::vector<Bytes> in;
        for (size_t len : {900u, 900u, 500u}) {
            in.push_back(datagram(len, server));
            // The IP header sits alone in the first buffer and the UDP header begins in the next
            // one. The 908 bytes behind the IP header of a 900-byte datagram are spread as 303,
            // 303 and 302.
            pbuf *p = chain_of(in.back(), 20, 3);
            ASSERT_TRUE(batch.add(p));
            pbuf_free(p);
        }
        auto [packet, vh] = joined(batch.chunks());
        std::vector<Bytes> parts = split(packet, vh);
        ASSERT_EQ(parts.size(), 3u);
        for (size_t i = 0; i < parts.size(); ++i) {
            // The IP headers are left out because the ids differ after the split; the UDP header
            // with its checksum is still compared.
            EXPECT_TRUE(Bytes(parts[i].begin() + 20, parts[i].end()) == Bytes(in[i].begin() + 20, in[i].end())) << i;
        }
    }

    // A batch of one is written as lwIP made it; at most 64 datagrams and 64 KiB of IP packet.
    TunDatagramBatch one;
    Bytes alone = datagram(1000, server);
    pbuf *p = pbuf_of(alone);
    ASSERT_TRUE(one.add(p));
    pbuf_free(p);
    auto [packet, vh] = joined(one.chunks());
    // Nothing was joined, so the header asks for no work and the datagram keeps its complete
    // checksum.
    EXPECT_EQ(vh.gso_type, VIRTIO_NET_HDR_GSO_NONE);
    EXPECT_EQ(vh.flags, 0);
    EXPECT_TRUE(packet == alone);
    for (size_t size : {100u, 1400u}) {
        TunDatagramBatch batch;
        size_t taken = 0;
        for (; taken < 200; ++taken) {
            pbuf *q = pbuf_of(datagram(size, server));
            bool added = batch.add(q);
            pbuf_free(q);
            if (!added) {
                break;
            }
        }
        // At 100 bytes the count limit of 64 applies, with just 6400 bytes of payload. At 1400
        // bytes the size limit comes first: 65507 / 1400 gives 46, as a 47th would make 65828
        // bytes with the headers.
        EXPECT_EQ(taken, size == 100 ? 64u : (65535u - 28) / 1400) << size;
    }
}

// Runs the stack against the test's end of a socket pair and records what its events report. The
// loop exists from construction on, but the stack only after open_stack(). ASSERT failures inside
// the helpers leave just the helper, not the test that called it.
class TunOffloadTest : public ::testing::Test {
protected:
    TunOffloadTest() {
        loop = vpn_event_loop_create();
    }
    ~TunOffloadTest() override {
        // The pointer is null when no stack was opened or when a test or the handler has already
        // closed it. The stack has to go before the loop it runs on.
        if (ctx != nullptr) {
            tcpip_close(ctx);
        }
        vpn_event_loop_destroy(loop);
        if (sv[1] >= 0) {
            close(sv[1]);
        }
    }

    void open_stack(TcpipTunOffload offload) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        // Room for whole super-segments in the pair's buffers.
        int size = 4 << 20;
        // 4 MiB is asked for so that a burst of packets of up to 64 KiB can wait in the pair until
        // the other side reads.
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // drain() reads until nothing is left; on a blocking descriptor its last read would hang
        // the test.
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        TcpipParameters p;
        p.tun_fd = sv[0];
        p.tun_offload = offload;
        p.event_loop = loop;
        // The callback is static, so the fixture travels as its argument and on_event() casts it
        // back.
        p.handler = {&TunOffloadTest::on_event, this};
        ctx = tcpip_open(&p);
        ASSERT_NE(ctx, nullptr);
    }

    /** What the kernel would hand over: the header, then the packet. */
    void to_stack(const Bytes &packet, virtio_net_hdr vh = {}) {
        iovec chunks[2] = {{&vh, sizeof(vh)}, {const_cast<uint8_t *>(packet.data()), packet.size()}};
        // A single writev() keeps the header and the packet in one message. Two writes would reach
        // the stack as two separate packets. The const_cast above is there because iovec has no
        // const form; writev() only reads the bytes.
        ASSERT_EQ(writev(sv[1], chunks, 2), ssize_t(sizeof(vh) + packet.size()));
    }

    /** A few loop iterations: the device's reads, then the output flushed at the end of the turn. */
    void turn() {
        for (int i = 0; i < 3; ++i) {
            // Each pass handles what is ready and returns without waiting. Work that one pass
            // schedules can run in the next, hence more than one.
            event_base_loop(vpn_event_loop_get_base(loop), EVLOOP_NONBLOCK);
        }
    }

    std::vector<Written> drain() {
        std::vector<Written> out;
        // 128 KiB exceeds the largest IP packet plus its header, so no message is cut off by the
        // read.
        std::vector<uint8_t> buffer(128 << 10);
        for (;;) {
            ssize_t n = read(sv[1], buffer.data(), buffer.size());
            // Covers both an empty socket, where read() gives -1, and a message too short for a
            // header. The cast keeps the comparison signed; otherwise -1 would count as a huge
            // length and the loop would go on.
            if (n < ssize_t(sizeof(virtio_net_hdr))) {
                return out;
            }
            Written w;
            std::memcpy(&w.vh, buffer.data(), sizeof(w.vh));
            w.packet.assign(buffer.begin() + sizeof(w.vh), buffer.begin() + n);
            out.push_back(std::move(w));
        }
    }

    static void on_event(void *arg, int event, void *data) {
        auto *self = static_cast<TunOffloadTest *>(arg);
        switch (event) {
        case TCPIP_EVENT_GENERATE_CONN_ID:
            *static_cast<uint64_t *>(data) = self->next_id++;
            break;
        case TCPIP_EVENT_CONNECT_REQUEST:
            // The request is only noted. The test decides later with
            // tcpip_complete_connect_request(), which leaves time for data to queue up before the
            // decision.
            self->requested.push_back(static_cast<TcpipConnectRequestEvent *>(data)->id);
            break;
        case TCPIP_EVENT_READ: {
            auto *r = static_cast<TcpipReadEvent *>(data);
            size_t n = 0;
            std::string one;
            for (size_t i = 0; i < r->count; ++i) {
                one.append(static_cast<const char *>(r->chunks[i].iov_base), r->chunks[i].iov_len);
                n += r->chunks[i].iov_len;
            }
            // The same bytes are kept twice: appended to one stream for TCP, and as one entry per
            // event, where the borders between UDP datagrams stay visible.
            self->received[r->id] += one;
            self->reads[r->id].push_back(one);
            // Reports all bytes as consumed.
            r->result = int(n);
            if (!self->answer.empty()) {
                // Sends while the stack is still inside its own read event, so this path exercises
                // calls back into the stack.
                tcpip_send(self->ctx, r->id, reinterpret_cast<const uint8_t *>(self->answer.data()), self->answer.size());
            }
            break;
        }
        case TCPIP_EVENT_CONNECTION_CLOSED:
            self->closed.push_back(*static_cast<uint64_t *>(data));
            if (self->close_stack_on_closed) {
                // ctx is cleared before the close so that the destructor does not close the same
                // stack a second time.
                TcpipCtx *ctx = std::exchange(self->ctx, nullptr);
                tcpip_close(ctx);
            }
            break;
        default:
            break;
        }
    }

    /** A forwarded, established connection; its id. */
    uint64_t establish(const Endpoint &client, const Endpoint &server) {
        // The SYN takes up sequence number 1000, so the client's first data byte is 1001 in all
        // the tests.
        to_stack(tcp_packet(client, server, SEG_SYN, 1000, 0, {}, 65535, 7));
        turn();
        // EXPECT is used because ASSERT needs a function returning void. Id 0 stands for a request
        // that never came.
        EXPECT_FALSE(requested.empty());
        uint64_t id = requested.empty() ? 0 : requested.back();
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        turn();
        std::vector<Written> synack = drain();
        EXPECT_EQ(synack.size(), 1u);
        if (!synack.empty()) {
            // The server's SYN also uses up one number, so its first data byte comes right after.
            // The value stays at the start of the stream; callers add the bytes received so far.
            server_seq = parse(synack[0].packet).seq + 1;
        }
        to_stack(tcp_packet(client, server, SEG_ACK, 1001, server_seq, {}, 65535));
        turn();
        return id;
    }

    /**
     * Sends `data` towards the client and acknowledges what arrives until all of it has;
     * what the stack wrote, packet by packet.
     */
    std::vector<Written> download(uint64_t id, const Endpoint &client, const Endpoint &server, const std::string &data,
            std::string &stream) {
        std::vector<Written> all;
        size_t sent = 0;
        // The round limit ends the loop when the stack stops making progress; the caller then sees
        // a stream that is too short.
        for (int round = 0; round < 200 && stream.size() < data.size(); ++round) {
            while (sent < data.size()) {
                int n = tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>(data.data()) + sent, data.size() - sent);
                // Nothing more is accepted for now. The rest is offered in the next round, after
                // the acknowledgement below has made room.
                if (n <= 0) {
                    break;
                }
                sent += size_t(n);
            }
            turn();
            for (Written &w : drain()) {
                Parsed p = parse(w.packet);
                // Only payload that continues the stream is appended, so a repeated segment adds
                // nothing twice and one after a gap has to come again. Bare ACKs match too, but
                // add no bytes.
                if (p.seq == server_seq + stream.size()) {
                    stream += p.payload;
                }
                all.push_back(std::move(w));
            }
            // Acknowledges all bytes in order so far and keeps the window fully open. The stack
            // sees it in the next turn.
            to_stack(tcp_packet(client, server, SEG_ACK, 1001, server_seq + uint32_t(stream.size()), {}, 65535));
        }
        return all;
    }

    VpnEventLoop *loop = nullptr;
    // Null while no stack is open.
    TcpipCtx *ctx = nullptr;
    // The stack works on sv[0] and the test on sv[1]; -1 means not open.
    int sv[2] = {-1, -1};
    uint64_t next_id = 1;
    std::vector<uint64_t> requested;
    std::map<uint64_t, std::string> received;
    /** Each read event apart: for UDP, the datagrams. */
    std::map<uint64_t, std::vector<std::string>> reads;
    std::vector<uint64_t> closed;
    /** Sent back from inside every read event. */
    std::string answer;
    bool close_stack_on_closed = false;
    // Sequence number of the server's first data byte on the connection last established.
    uint32_t server_seq = 0;
};

// Downloads 300000 bytes over IPv4 and then IPv6 and checks the headers of every packet on the
// way, both joined and single ones.
TEST_F(TunOffloadTest, RunsOfSegmentsLeaveAsOneSuperSegment) {
    open_stack(TCPIP_TUN_OFFLOAD_TSO);
    for (const auto &[client, server] : {std::pair{CLIENT, SERVER}, std::pair{CLIENT6, SERVER6}}) {
        SCOPED_TRACE(client.addr);
        uint64_t id = establish(client, server);
        std::string data = pattern(300000);
        std::string stream;
        std::vector<Written> written = download(id, client, server, data, stream);
        EXPECT_EQ(stream.size(), data.size());
        EXPECT_TRUE(stream == data) << "the bytes arrive as they were sent";

        size_t ip_len = client.v6() ? 40 : 20;
        // The smaller of the client's (1460) and the MTU's.
        size_t mss = client.v6() ? 1440 : 1460;
        size_t super = 0;
        for (const Written &w : written) {
            const Bytes &p = w.packet;
            ASSERT_GE(p.size(), ip_len + 20);
            if (!client.v6()) {
                EXPECT_EQ(get16(p, 2), p.size());
                EXPECT_EQ(fold(sum16(p.data(), 20)), 0) << "IPv4 header checksum";
            } else {
                // The IPv6 payload length leaves out the fixed header of 40 bytes, unlike the IPv4
                // total length.
                EXPECT_EQ(get16(p, 4) + 40u, p.size());
            }
            // Every TCP packet leaves with a partial checksum: the pseudo header's sum.
            EXPECT_EQ(w.vh.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
            EXPECT_EQ(w.vh.csum_start, ip_len);
            EXPECT_EQ(w.vh.csum_offset, 16);
            EXPECT_EQ(get16(p, ip_len + 16), pseudo_sum(p));
            size_t payload = parse(p).payload.size();
            if (w.vh.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
                ++super;
                EXPECT_EQ(w.vh.gso_type, client.v6() ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4);
                EXPECT_EQ(w.vh.gso_size, mss) << "the segment size";
                EXPECT_EQ(w.vh.hdr_len, ip_len + 20);
                // A packet marked as a super-segment must hold more than one segment's worth, or
                // the mark would be pointless.
                EXPECT_GT(payload, mss);
                EXPECT_LE(p.size(), 65535u);
            } else {
                EXPECT_LE(payload, mss);
            }
        }
        EXPECT_GT(super, 0u);
        // For IPv4 the bound is 300000 / 1460 / 4 = 51 packets, bare ACKs included, where single
        // segments would take 206.
        EXPECT_LT(written.size(), data.size() / mss / 4) << "most bytes travel in super-segments";
        tcpip_close_connection(ctx, id, false);
        turn();
        // Throws away what closing produced, so the handshake of the next address family finds an
        // empty socket.
        drain();
    }
}

TEST_F(TunOffloadTest, SuperSegmentsAndPartialChecksumsFromTheKernelAreTaken) {
    open_stack(TCPIP_TUN_OFFLOAD_TSO);
    for (const auto &[client, server] : {std::pair{CLIENT, SERVER}, std::pair{CLIENT6, SERVER6}}) {
        SCOPED_TRACE(client.addr);
        uint64_t id = establish(client, server);
        // A wrong checksum the kernel does not vouch for is still checked, and dropped.
        Bytes bad = tcp_packet(client, server, SEG_ACK | SEG_PSH, 1001, server_seq, "bogus", 65535);
        // The checksum was computed before this bit flips, so it no longer matches, and the
        // default all-zero header makes no claim about it.
        bad.back() ^= 1;
        to_stack(bad);
        turn();
        EXPECT_EQ(received[id], "");

        // One segment of 20000 bytes, far beyond the 1500-byte buffers of the reads.
        std::string data = pattern(20000);
        // Uses the same sequence number 1001 as the dropped segment, since none of its bytes were
        // accepted.
        auto [segment, vh] = partial(tcp_packet(client, server, SEG_ACK | SEG_PSH, 1001, server_seq, data, 65535), 16);
        vh.gso_type = client.v6() ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
        vh.gso_size = 1448;
        // IP header plus 20 bytes of TCP header: 40 for IPv4, 60 for IPv6.
        vh.hdr_len = uint16_t(vh.csum_start + 20);
        to_stack(segment, vh);
        turn();
        EXPECT_TRUE(received[id] == data) << received[id].size() << " bytes of " << data.size();
        // lwIP acknowledges the whole segment.
        bool acked = false;
        for (const Written &w : drain()) {
            // The expected number is 1001 + 20000 = 21001. Other ACKs may be among the output, so
            // one match is enough.
            acked = acked || parse(w.packet).ack == 1001 + data.size();
        }
        EXPECT_TRUE(acked);
        tcpip_close_connection(ctx, id, false);
        turn();
        drain();
    }

    // A datagram with a partial checksum is queued until the decision and re-enters complete.
    auto [datagram, vh] = partial(udp_packet(CLIENT, Endpoint{"192.0.2.99", 5353}, "partial"), 6);
    to_stack(datagram, vh);
    turn();
    ASSERT_FALSE(requested.empty());
    tcpip_complete_connect_request(ctx, requested.back(), TCPIP_ACT_FORWARD);
    // No turn comes before this check: the queued datagram is delivered from inside the call that
    // completes the request.
    EXPECT_EQ(received[requested.back()], "partial");
}

TEST_F(TunOffloadTest, HandlerMayCloseTheStackWhenTheDeferredOutputEndsAConnection) {
    open_stack(TCPIP_TUN_OFFLOAD_TSO);
    uint64_t id = establish(CLIENT, SERVER);
    to_stack(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, server_seq, "one", 65535));
    turn();
    drain();
    // From here every write to the device fails for good.
    ASSERT_EQ(shutdown(sv[0], SHUT_WR), 0);
    // Set only now, so that the first read event, for "one", was not answered.
    answer = "answer";
    close_stack_on_closed = true;
    // The next data shuts the client's window and, with PSH, wants an ACK at once. The answer
    // written from the read event leaves its output to the end of the turn, where only a bare
    // ACK could leave; its write fails, which ends the connection there.
    to_stack(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1004, server_seq, "two", 0));
    turn();
    EXPECT_EQ(received[id], "onetwo");
    EXPECT_EQ(closed, std::vector<uint64_t>{id});
    EXPECT_EQ(ctx, nullptr) << "the handler closed the stack from inside the closed event";
}

TEST_F(TunOffloadTest, GracefulCloseSendsTheBytesWaitingForTheDeferredOutput) {
    // Written and closed in the same loop turn: the bytes wait for the flush, the close must not drop them.
    open_stack(TCPIP_TUN_OFFLOAD_TSO);
    uint64_t id = establish(CLIENT, SERVER);
    std::string data = pattern(5000);
    // All 5000 bytes must be accepted at once, since the connection is closed before the loop runs
    // again.
    ASSERT_EQ(tcpip_send(ctx, id, reinterpret_cast<const uint8_t *>(data.data()), data.size()), int(data.size()));
    tcpip_close_connection(ctx, id, true);
    // The closed event has already come, before any loop turn and before the data has left.
    EXPECT_EQ(closed, std::vector<uint64_t>{id});
    std::string stream;
    bool fin = false;
    bool reset = false;
    // The client acknowledges what arrives; lwIP goes on sending after the record is gone.
    for (int round = 0; round < 10 && !fin; ++round) {
        turn();
        for (const Written &w : drain()) {
            Parsed p = parse(w.packet);
            // Appends payload in order only, as download() does, which cannot be used here because
            // it would go on calling tcpip_send() for a closed connection.
            if (p.seq == server_seq + stream.size()) {
                stream += p.payload;
            }
            fin = fin || (p.flags & SEG_FIN);
            reset = reset || (p.flags & SEG_RST);
        }
        // Counts payload only, so the FIN itself is never acknowledged; the loop ends once it has
        // been seen.
        to_stack(tcp_packet(CLIENT, SERVER, SEG_ACK, 1001, server_seq + uint32_t(stream.size()), {}, 65535));
    }
    EXPECT_TRUE(stream == data) << stream.size() << " bytes of " << data.size();
    EXPECT_TRUE(fin);
    EXPECT_FALSE(reset);
}

TEST_F(TunOffloadTest, WithoutOffloadsEveryPacketIsWholeBehindAnEmptyHeader) {
    // The kernel refused the offloads: the headers stay, but each packet is a plain one.
    open_stack(TCPIP_TUN_OFFLOAD_HEADER);
    uint64_t id = establish(CLIENT, SERVER);
    std::string data = pattern(50000);
    std::string stream;
    std::vector<Written> written = download(id, CLIENT, SERVER, data, stream);
    // Offload is off, but the stream has to be the same as with it; only the packets it travels in
    // differ.
    EXPECT_TRUE(stream == data);
    ASSERT_FALSE(written.empty());
    for (const Written &w : written) {
        EXPECT_EQ(w.vh.flags, 0);
        EXPECT_EQ(w.vh.gso_type, VIRTIO_NET_HDR_GSO_NONE);
        EXPECT_LE(parse(w.packet).payload.size(), 1460u);
        // With no flag set the kernel would take the checksum as it stands, so the stack must have
        // finished it.
        EXPECT_TRUE(tcp_checksum_complete(w.packet));
    }
    // The client has sent no data yet, so "up" still starts at 1001, while the ACK number covers
    // the whole download.
    to_stack(tcp_packet(CLIENT, SERVER, SEG_ACK | SEG_PSH, 1001, server_seq + uint32_t(stream.size()), "up", 65535));
    turn();
    EXPECT_EQ(received[id], "up");
}

// Sends each super-packet twice: once before its flow is accepted, when the datagrams are queued,
// and once after. Both ways each datagram must reach the handler as a read event of its own.
TEST_F(TunOffloadTest, UdpSuperPacketsArriveAsTheirDatagrams) {
    open_stack(TCPIP_TUN_OFFLOAD_USO);
    struct Case {
        Endpoint client;
        size_t length;
        uint16_t gso_size;
    };
    // Each case has its own client endpoint, so each opens a new flow and raises its own request.
    // The expected splits are four of 1000 and one of 333, three of 1200, then 4000, 4000 and
    // 1000, and a single one of 700.
    const Case cases[] = {
            {CLIENT, 4 * 1000 + 333, 1000},                   // a short last datagram
            {CLIENT6, 3 * 1200, 1200},                        // all of one size
            {Endpoint{"10.0.0.3", 40002}, 9000, 4000},        // datagrams larger than the read buffers
            {Endpoint{"fd00::3", 40003}, 700, 1200},          // one datagram
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client.addr);
        const Endpoint server = c.client.v6() ? SERVER6 : SERVER;
        std::string payload = pattern(c.length);
        auto [packet, vh] = udp_super_packet(c.client, server, payload, c.gso_size);
        to_stack(packet, vh);
        turn();
        ASSERT_FALSE(requested.empty());
        uint64_t id = requested.back();
        // Queued until the decision, they then re-enter and pass lwIP's checksum check.
        tcpip_complete_connect_request(ctx, id, TCPIP_ACT_FORWARD);
        EXPECT_EQ(reads[id], pieces(payload, c.gso_size));

        // The same once the flow is open; the datagrams go straight to the handler.
        to_stack(packet, vh);
        turn();
        std::vector<std::string> once = pieces(payload, c.gso_size);
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(reads[id], twice);
        // Without this the check for a request would be met by the one left over from the case
        // before.
        requested.clear();
    }
}

// Spoils one property of a valid super-packet at a time and expects no connection request. A good
// packet at the end shows that the stack still works after all of them.
TEST_F(TunOffloadTest, MalformedUdpSuperPacketsAreDropped) {
    open_stack(TCPIP_TUN_OFFLOAD_USO);
    std::string payload = pattern(2500);
    // Redoes the header checksum after a change, so that the packet is refused for the changed
    // field and not merely for a sum that no longer matches.
    auto ip4_checksum = [](Bytes &p) {
        put16(p, 10, 0);
        put16(p, 10, fold(sum16(p.data(), 20)));
    };
    struct Case {
        const char *what;
        std::function<void(Bytes &, virtio_net_hdr &)> spoil;
    };
    const Case cases[] = {
            {"gso_size 0", [](Bytes &, virtio_net_hdr &vh) { vh.gso_size = 0; }},
            {"hdr_len beyond the packet", [](Bytes &p, virtio_net_hdr &vh) { vh.hdr_len = uint16_t(p.size() + 1); }},
            {"TCP inside", [&](Bytes &p, virtio_net_hdr &) {
                 p[9] = 6;
                 ip4_checksum(p);
             }},
            {"a fragment", [&](Bytes &p, virtio_net_hdr &) {
                 // 0x2000 is the "more fragments" flag of IPv4, with a fragment offset of 0.
                 put16(p, 6, 0x2000);
                 ip4_checksum(p);
             }},
            {"a wrong IPv4 header checksum", [](Bytes &p, virtio_net_hdr &) { p[10] ^= 1; }},
            {"cut short", [](Bytes &p, virtio_net_hdr &) { p.resize(p.size() - 100); }},
            {"longer than its IP length", [](Bytes &p, virtio_net_hdr &) { p.resize(p.size() + 100); }},
            {"IPv4 header beyond the packet", [&](Bytes &p, virtio_net_hdr &) {
                 p.resize(30);
                 // 0x4f is version 4 with a header length of 15 words, or 60 bytes, in a packet of
                 // 30. The total length is set to 30 so that it does agree.
                 p[0] = 0x4f;
                 put16(p, 2, 30);
                 ip4_checksum(p);
             }},
            {"headers only", [&](Bytes &p, virtio_net_hdr &) {
                 // 28 bytes are exactly the IPv4 and UDP headers, which leaves no payload to
                 // split.
                 p.resize(28);
                 put16(p, 2, 28);
                 ip4_checksum(p);
             }},
            {"checksum elsewhere", [](Bytes &, virtio_net_hdr &vh) { vh.csum_offset = 16; }},
            {"no checksum vouched for", [](Bytes &, virtio_net_hdr &vh) { vh.flags = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto [packet, vh] = udp_super_packet(CLIENT, SERVER, payload, 1000);
        c.spoil(packet, vh);
        to_stack(packet, vh);
        turn();
        // The list is not cleared between cases, so one packet that got through would make the
        // later cases fail as well; the first trace reported names the culprit.
        EXPECT_TRUE(requested.empty());
    }
    // IPv6 with another next header than UDP, and with a payload length that disagrees.
    for (int i = 0; i < 2; ++i) {
        auto [packet, vh] = udp_super_packet(CLIENT6, SERVER6, payload, 1000);
        if (i == 0) {
            // Turns the next header from UDP into TCP. IPv6 has no header checksum, so nothing
            // needs redoing.
            packet[6] = 6;
        } else {
            put16(packet, 4, uint16_t(get16(packet, 4) - 1));
        }
        to_stack(packet, vh);
        turn();
        EXPECT_TRUE(requested.empty()) << i;
    }
    // The stack reads on.
    auto [packet, vh] = udp_super_packet(CLIENT, SERVER, payload, 1000);
    to_stack(packet, vh);
    turn();
    // Exactly one request: the three datagrams of 1000, 1000 and 500 bytes belong to one flow, and
    // none of the spoiled packets left one behind.
    ASSERT_EQ(requested.size(), 1u);
    tcpip_complete_connect_request(ctx, requested.back(), TCPIP_ACT_FORWARD);
    EXPECT_EQ(reads[requested.back()], pieces(payload, 1000));
}

// Sends the same mix of datagrams to three clients in both modes. With USO, neighbours of one flow
// leave joined; with TSO each leaves by itself. Content and overall order must be the same either
// way.
TEST_F(TunOffloadTest, DatagramsOfOneTurnLeaveAsOneSuperPacketInOrder) {
    for (TcpipTunOffload mode : {TCPIP_TUN_OFFLOAD_USO, TCPIP_TUN_OFFLOAD_TSO}) {
        SCOPED_TRACE(int(mode));
        bool uso = mode == TCPIP_TUN_OFFLOAD_USO;
        open_stack(mode);
        std::map<std::string, uint64_t> ids;
        for (const Endpoint &client : {CLIENT, CLIENT6, Endpoint{"10.0.0.3", 40002}}) {
            const Endpoint &server = client.v6() ? SERVER6 : SERVER;
            // A first datagram opens each flow, as the stack can send only on a connection whose
            // request was accepted.
            to_stack(udp_packet(client, server, "open"));
            turn();
            ASSERT_FALSE(requested.empty());
            tcpip_complete_connect_request(ctx, requested.back(), TCPIP_ACT_FORWARD);
            ids[client.addr] = requested.back();
        }
        drain();
        // Five and a short one to the first client, one to the second, then two more to the first.
        std::vector<std::pair<std::string, std::string>> sent;
        auto send = [&](const std::string &to, std::string payload) {
            ASSERT_EQ(tcpip_send(ctx, ids[to], reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
                    int(payload.size()));
            sent.emplace_back(to, std::move(payload));
        };
        for (int i = 0; i < 5; ++i) {
            // Each of the five payloads starts at another place in the pattern, so a swap of two
            // datagrams would show.
            send(CLIENT.addr, pattern(1000 + i).substr(i, 1000));
        }
        send(CLIENT.addr, "short");
        send("10.0.0.3", "other");
        send(CLIENT.addr, pattern(1200));
        send(CLIENT.addr, pattern(1200));
        send(CLIENT6.addr, pattern(1300));
        send(CLIENT6.addr, pattern(1300));
        turn();

        std::vector<std::pair<std::string, std::string>> arrived;
        std::vector<uint8_t> gso_types;
        for (const Written &w : drain()) {
            gso_types.push_back(w.vh.gso_type);
            // Brings joined and single packets to the same form, a list of datagrams, so that the
            // checks below serve both modes.
            std::vector<Bytes> parts = w.vh.gso_type == VIRTIO_NET_HDR_GSO_UDP_L4 ? split(w.packet, w.vh)
                                                                                  : std::vector<Bytes>{w.packet};
            for (const Bytes &d : parts) {
                Parsed p = parse(d);
                size_t ip_len = p.v6 ? 40 : 20;
                // Starting from the pseudo-header sum and adding the whole UDP part, a finished
                // checksum folds to 0.
                EXPECT_EQ(fold(sum16(&d[ip_len], d.size() - ip_len, pseudo_sum(d))), 0) << "a complete UDP checksum";
                arrived.emplace_back(p.dst, p.payload);
            }
        }
        EXPECT_EQ(arrived, sent) << "every datagram, in the order sent";
        const uint8_t L4 = VIRTIO_NET_HDR_GSO_UDP_L4;
        std::vector<uint8_t> expected_types(sent.size(), 0);
        if (uso) {
            // Four packets stand for the 11 datagrams: six to the first client, the single one to
            // the second, two more to the first, and two over IPv6. The datagram in between ends
            // the first run, because joining across it would change the order.
            expected_types = {L4, 0, L4, L4};
        }
        EXPECT_EQ(gso_types, expected_types);
        // Clears both members so that the next mode can open a fresh stack and pair, and the
        // destructor does not close them again.
        tcpip_close(std::exchange(ctx, nullptr));
        close(std::exchange(sv[1], -1));
        requested.clear();
    }
}

} // namespace
