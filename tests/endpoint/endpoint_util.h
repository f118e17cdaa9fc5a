#pragma once

// Address and framing helpers shared by the HTTP/2 and HTTP/3 sides of the test endpoint.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qv::test::endpoint_util {

inline void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline socklen_t sockaddr_len(const sockaddr *sa) {
    return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

/** Address bytes of an IPv4 or IPv6 socket address (IPv4-mapped as IPv4). */
inline std::string addr_bytes(const sockaddr *sa) {
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        return std::string(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    }
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        return std::string(reinterpret_cast<const char *>(&sin6->sin6_addr) + 12, 4);
    }
    return std::string(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
}

inline bool prefix_match(const std::string &a, const std::string &net, int prefix) {
    if (a.size() != net.size() || prefix > int(a.size()) * 8) {
        return false;
    }
    int full = prefix / 8;
    if (a.compare(0, size_t(full), net, 0, size_t(full)) != 0) {
        return false;
    }
    int rest = prefix % 8;
    if (rest == 0) {
        return true;
    }
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (uint8_t(a[size_t(full)]) & mask) == (uint8_t(net[size_t(full)]) & mask);
}

/** The 16-byte address field of the multiplexed streams. */
inline std::string mux_field(const sockaddr *sa) {
    std::string bytes = addr_bytes(sa);
    if (bytes.size() == 4) {
        return std::string(12, '\0') + bytes;
    }
    return bytes;
}

/** A socket address from a 16-byte field and a port. */
inline sockaddr_storage from_mux_field(const uint8_t *field, uint16_t port) {
    sockaddr_storage ss{};
    static const uint8_t zeros[12] = {};
    bool v4 = memcmp(field, zeros, 12) == 0 && !(field[12] == 0 && field[13] == 0 && field[14] == 0 && field[15] == 1);
    if (v4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, field + 12, 4);
        sin->sin_port = htons(port);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, field, 16);
        sin6->sin6_port = htons(port);
    }
    return ss;
}

inline uint16_t port_of(const sockaddr *sa) {
    return sa->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
}

inline void put_be(std::string &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(char(uint8_t(v >> (8 * i))));
    }
}

/** Takes the complete UDP mux frames off the front of `in`, passing each datagram to
    `send(src, dst, payload)`; a frame too short for its addresses is dropped. */
template <typename Send>
void take_udp_frames(std::string &in, Send &&send) {
    size_t pos = 0;
    while (in.size() - pos >= 4) {
        const auto *p = reinterpret_cast<const uint8_t *>(in.data() + pos);
        uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        if (in.size() - pos < 4 + size_t(len)) {
            break;
        }
        if (len >= 37) {
            uint8_t n = p[40];
            if (37 + size_t(n) <= len) {
                sockaddr_storage src = from_mux_field(p + 4, uint16_t(p[20] << 8 | p[21]));
                sockaddr_storage dst = from_mux_field(p + 22, uint16_t(p[38] << 8 | p[39]));
                send(src, dst, std::string(reinterpret_cast<const char *>(p + 41 + n), len - 37 - n));
            }
        }
        pos += 4 + len;
    }
    in.erase(0, pos);
}

/** The UDP mux frame that brings `n` bytes at `data` from `remote` back to `local`. */
inline std::string udp_reply_frame(const sockaddr *remote, const sockaddr *local, const char *data, size_t n) {
    std::string frame;
    put_be(frame, 36 + uint64_t(n), 4);
    frame += mux_field(remote);
    put_be(frame, port_of(remote), 2);
    frame += mux_field(local);
    put_be(frame, port_of(local), 2);
    frame.append(data, n);
    return frame;
}

/** Echo replies to the complete ICMP mux requests at the front of `in`, which are taken off. */
inline std::string take_icmp_replies(std::string &in) {
    size_t pos = 0;
    std::string replies;
    for (; in.size() - pos >= 23; pos += 23) {
        const char *p = in.data() + pos;
        replies.append(p, 2);      // identifier as sent
        replies.append(p + 2, 16); // the pinged address answers
        replies.push_back('\0');   // echo reply
        replies.push_back('\0');
        replies.append(p + 18, 2); // sequence number as sent
    }
    in.erase(0, pos);
    return replies;
}

/** The extra headers of a refused CONNECT: the warning where there is one, and the VPN error mark. */
inline std::vector<std::pair<std::string, std::string>> refusal_extra(const std::string &warning, bool tarsel_error) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!warning.empty()) {
        extra.emplace_back("x-warning", warning);
    }
    if (tarsel_error) {
        extra.emplace_back("x-tarsel-vpn-error", "1");
    }
    return extra;
}

inline std::optional<sockaddr_storage> parse_authority(const std::string &authority) {
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority.substr(0, colon);
    int port = atoi(authority.c_str() + colon + 1);
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(uint16_t(port));
        return ss;
    }
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(uint16_t(port));
        return ss;
    }
    return std::nullopt;
}

/**
 * Bytes added at the back and taken from the front. Taken bytes are only skipped; the rest
 * moves to the front once the skipped part is at least half of what is held, so a byte is
 * moved about once at most, however small the pieces taken.
 */
class ByteQueue {
public:
    void append(const char *data, size_t length) {
        m_bytes.append(data, length);
    }
    void append(const std::string &bytes) {
        m_bytes.append(bytes);
    }
    const char *data() const {
        return m_bytes.data() + m_offset;
    }
    size_t size() const {
        return m_bytes.size() - m_offset;
    }
    bool empty() const {
        return size() == 0;
    }
    void consume(size_t length) {
        m_offset += std::min(length, size());
        if (m_offset == m_bytes.size()) {
            m_bytes.clear();
            m_offset = 0;
        } else if (m_offset >= MIN_COMPACT && m_offset * 2 >= m_bytes.size()) {
            m_bytes.erase(0, m_offset);
            m_offset = 0;
        }
    }

private:
    static constexpr size_t MIN_COMPACT = 65536;
    std::string m_bytes;
    size_t m_offset = 0;
};

} // namespace qv::test::endpoint_util
