/*
 * Builds raw IP packets byte by byte and reads back those the stack sends. The TCP, UDP and echo
 * builders lay out their header and payload, and ip_packet then fills in the transport checksum
 * where it covers the addresses and puts the IP header in front. A finished packet can be cut up
 * by fragment, and parse turns bytes back into fields a test can compare. Fields are big-endian
 * and written into buffers already sized for them; nothing checks lengths, so callers pass
 * well-formed data.
 */
#pragma once

// Crafting and reading raw IPv4 / IPv6 packets for the stack tests.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

using Bytes = std::vector<uint8_t>;

// TCP flags (not TH_*: <netinet/tcp.h> defines those as macros).
inline constexpr uint8_t SEG_FIN = 0x01;
inline constexpr uint8_t SEG_SYN = 0x02;
inline constexpr uint8_t SEG_RST = 0x04;
inline constexpr uint8_t SEG_PSH = 0x08;
inline constexpr uint8_t SEG_ACK = 0x10;

struct Endpoint {
    std::string addr;
    uint16_t port = 0;

    // Decides the IP version of a whole packet, as the builders have no other switch: a colon in
    // the source address means IPv6.
    bool v6() const {
        return addr.find(':') != std::string::npos;
    }
    Bytes bytes() const {
        Bytes out(v6() ? 16 : 4);
        inet_pton(v6() ? AF_INET6 : AF_INET, addr.c_str(), out.data());
        return out;
    }
};

/** The addresses the stack tests talk between. */
inline const Endpoint CLIENT{"10.0.0.2", 40000};
inline const Endpoint SERVER{"198.51.100.20", 8443};
inline const Endpoint CLIENT6{"fd00::2", 40001};
inline const Endpoint SERVER6{"2001:db8::20", 443};

inline void put16(Bytes &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

inline void put32(Bytes &b, size_t at, uint32_t v) {
    put16(b, at, uint16_t(v >> 16));
    put16(b, at + 2, uint16_t(v));
}

inline uint16_t get16(const Bytes &b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
}

// Adds up 16-bit words without folding, so calls can be chained through `sum`. An odd last byte
// counts as the high half of a word: a lone 0x12 adds 0x1200. In a chain only the last piece may
// therefore be odd; the addresses summed first are 4 or 16 bytes.
inline uint32_t sum16(const uint8_t *data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    }
    if (length & 1) {
        sum += uint32_t(data[length - 1] << 8);
    }
    return sum;
}

// Folds the carries back in before inverting: 0x1fffe becomes 0xfffe + 1 = 0xffff, and the result
// is 0.
inline uint16_t fold(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return uint16_t(~sum);
}

/**
 * An IP packet carrying `upper` (a transport header plus payload, checksum field zero at
 * `checksum_at`, or no checksum when it is npos). `ext` are IPv6 extension headers put in
 * front of the upper layer, each with its next-header byte patched in order.
 */
inline Bytes ip_packet(const Endpoint &src, const Endpoint &dst, uint8_t proto, Bytes upper, size_t checksum_at,
        const std::vector<Bytes> &ext = {}, uint8_t ttl = 64) {
    Bytes s = src.bytes();
    Bytes d = dst.bytes();
    if (checksum_at != std::string::npos) {
        uint32_t sum = sum16(s.data(), s.size());
        sum = sum16(d.data(), d.size(), sum);
        sum += proto;
        sum += uint32_t(upper.size());
        // The IPv6 pseudo header has a 32-bit length and a 32-bit next header: the same 16-bit sums.
        sum = sum16(upper.data(), upper.size(), sum);
        uint16_t c = fold(sum);
        // In UDP a zero checksum means that none was computed, so a computed zero is sent as its
        // equal, 0xffff.
        if (c == 0 && proto == 17) {
            c = 0xffff;
        }
        put16(upper, checksum_at, c);
    }
    Bytes out;
    if (!src.v6()) {
        out.resize(20);
        out[0] = 0x45;
        put16(out, 2, uint16_t(20 + upper.size()));
        put16(out, 4, 0x1234);
        put16(out, 6, 0x4000);
        out[8] = ttl;
        out[9] = proto;
        std::memcpy(&out[12], s.data(), 4);
        std::memcpy(&out[16], d.data(), 4);
        // Summed while the checksum field is still zero, after the other fields are in place.
        put16(out, 10, fold(sum16(out.data(), 20)));
    } else {
        size_t ext_len = 0;
        for (const Bytes &e : ext) {
            ext_len += e.size();
        }
        out.resize(40);
        out[0] = 0x60;
        put16(out, 4, uint16_t(ext_len + upper.size()));
        // Zero announces a hop-by-hop header, which is what the extensions in `ext` are sent as.
        // Each but the last announces another one, and the last carries the real protocol.
        out[6] = ext.empty() ? proto : 0;
        out[7] = ttl;
        std::memcpy(&out[8], s.data(), 16);
        std::memcpy(&out[24], d.data(), 16);
        for (size_t i = 0; i < ext.size(); ++i) {
            Bytes e = ext[i];
            e[0] = i + 1 < ext.size() ? 0 : proto;
            out.insert(out.end(), e.begin(), e.end());
        }
    }
    out.insert(out.end(), upper.begin(), upper.end());
    return out;
}

/** A TCP segment; a SYN carries `mss` (none when 0) and, with `wscale`, the window-scale option. */
inline Bytes tcp_packet(const Endpoint &src, const Endpoint &dst, uint8_t flags, uint32_t seq, uint32_t ack,
        const std::string &payload = {}, uint16_t window = 65535, std::optional<uint8_t> wscale = {},
        const std::vector<Bytes> &ext = {}, uint16_t mss = 1460) {
    Bytes opts;
    if (flags & SEG_SYN) {
        if (mss != 0) {
            opts = {2, 4, uint8_t(mss >> 8), uint8_t(mss)};
        }
        if (wscale) {
            opts.insert(opts.end(), {1, 3, 3, *wscale});
        }
    }
    // The header length is counted in 4-byte words, so options must fill whole ones. MSS and
    // window scale take 4 bytes each, which gives a 28-byte header and 7 in the upper half of byte
    // 12.
    opts.resize((opts.size() + 3) / 4 * 4, 1); // padded with NOPs
    size_t hlen = 20 + opts.size();
    Bytes t(hlen);
    put16(t, 0, src.port);
    put16(t, 2, dst.port);
    put32(t, 4, seq);
    put32(t, 8, ack);
    t[12] = uint8_t((hlen / 4) << 4);
    t[13] = flags;
    put16(t, 14, window);
    std::copy(opts.begin(), opts.end(), t.begin() + 20);
    t.insert(t.end(), payload.begin(), payload.end());
    return ip_packet(src, dst, 6, t, 16, ext);
}

inline Bytes udp_packet(const Endpoint &src, const Endpoint &dst, const std::string &payload) {
    Bytes u(8);
    put16(u, 0, src.port);
    put16(u, 2, dst.port);
    put16(u, 4, uint16_t(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return ip_packet(src, dst, 17, u, 6);
}

/** ICMP echo request (ICMPv6 type 128 for IPv6 addresses); id and seq as they go on the wire. */
inline Bytes echo_request(const Endpoint &src, const Endpoint &dst, uint16_t id, uint16_t seq, const std::string &data) {
    Bytes m(8);
    m[0] = src.v6() ? 128 : 8;
    put16(m, 4, id);
    put16(m, 6, seq);
    m.insert(m.end(), data.begin(), data.end());
    // The ICMPv6 checksum covers the pseudo header and is left to ip_packet; the ICMPv4 one covers
    // the message alone and is computed here.
    if (src.v6()) {
        return ip_packet(src, dst, 58, m, 2);
    }
    put16(m, 2, fold(sum16(m.data(), m.size())));
    return ip_packet(src, dst, 1, m, std::string::npos);
}

/** Splits a whole IPv4 or IPv6 packet into fragments carrying `piece` payload bytes (a multiple of 8) each. */
inline std::vector<Bytes> fragment(const Bytes &packet, size_t piece) {
    // A UDP packet with 3000 data bytes has 3008 to carry, so pieces of 1232 give fragments of
    // 1232, 1232 and 544 bytes.
    std::vector<Bytes> out;
    bool v6 = (packet[0] >> 4) == 6;
    size_t hlen = v6 ? 40 : size_t(packet[0] & 0xf) * 4;
    Bytes payload(packet.begin() + long(hlen), packet.end());
    for (size_t off = 0; off < payload.size(); off += piece) {
        size_t n = std::min(piece, payload.size() - off);
        bool more = off + n < payload.size();
        Bytes f(packet.begin(), packet.begin() + long(hlen));
        if (v6) {
            // The offset sits in the upper 13 bits, so a multiple of 8 goes in as it is, with the
            // more flag in bit 0: offset 1232 with more to come is 0x04d1.
            Bytes frag{packet[6], 0, uint8_t((off >> 8) & 0xff), uint8_t((off & 0xf8) | (more ? 1 : 0)), 0, 0, 0x12, 0x34};
            f[6] = 44;
            put16(f, 4, uint16_t(8 + n));
            f.insert(f.end(), frag.begin(), frag.end());
        } else {
            put16(f, 2, uint16_t(hlen + n));
            // IPv4 counts the offset in units of 8: 1232 becomes 154, or 0x209a with the more
            // flag. Writing the whole field also clears the don't-fragment bit that ip_packet had
            // set.
            put16(f, 6, uint16_t((more ? 0x2000 : 0) | (off / 8)));
            put16(f, 10, 0);
            put16(f, 10, fold(sum16(f.data(), hlen)));
        }
        f.insert(f.end(), payload.begin() + long(off), payload.begin() + long(off + n));
        out.push_back(f);
    }
    return out;
}

/** What the tests read back from a packet the stack sent. */
struct Parsed {
    bool v6 = false;
    uint8_t proto = 0;
    std::string src;
    std::string dst;
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t icmp_type = 0;
    uint8_t icmp_code = 0;
    uint16_t icmp_id = 0;
    uint16_t icmp_seq = 0;
    std::string payload;
};

// Reads the protocol straight from the fixed header and does not skip IPv6 extensions. An IPv6
// fragment therefore comes back as protocol 44, with its fragment header at the start of the
// payload.
inline Parsed parse(const Bytes &p) {
    Parsed out;
    char text[INET6_ADDRSTRLEN];
    size_t off;
    out.v6 = (p[0] >> 4) == 6;
    if (!out.v6) {
        out.proto = p[9];
        out.src = inet_ntop(AF_INET, &p[12], text, sizeof(text));
        out.dst = inet_ntop(AF_INET, &p[16], text, sizeof(text));
        off = size_t(p[0] & 0xf) * 4;
    } else {
        out.proto = p[6];
        out.src = inet_ntop(AF_INET6, &p[8], text, sizeof(text));
        out.dst = inet_ntop(AF_INET6, &p[24], text, sizeof(text));
        off = 40;
    }
    if (out.proto == 6) {
        out.sport = get16(p, off);
        out.dport = get16(p, off + 2);
        out.seq = get32(p, off + 4);
        out.ack = get32(p, off + 8);
        out.flags = p[off + 13];
        // Options are skipped by the data offset, so the payload starts behind them.
        off += size_t(p[off + 12] >> 4) * 4;
    } else if (out.proto == 17) {
        out.sport = get16(p, off);
        out.dport = get16(p, off + 2);
        off += 8;
    } else if (out.proto == 1 || out.proto == 58) {
        out.icmp_type = p[off];
        out.icmp_code = p[off + 1];
        out.icmp_id = get16(p, off + 4);
        out.icmp_seq = get16(p, off + 6);
        off += 8;
    }
    out.payload.assign(p.begin() + long(off), p.end());
    return out;
}

} // namespace qv::test
